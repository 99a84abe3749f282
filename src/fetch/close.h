// Closing everything the fetch program was started with but its socket (the standard streams
// too). One file per platform (close_linux.cpp, close_darwin.cpp).
#pragma once

namespace fetch {

void CloseAllBut(int keep);

}  // namespace fetch
