// One loopback GET through http::Client (so through the fetch program it starts per request)
// against the same GET made in-process with libcurl, as the client did before: a fresh handle
// per request, the same options. Rounds alternate; prints the median time per request of each.
//
//   bench_fetch FETCH_PROGRAM URL [REQUESTS_PER_ROUND] [ROUNDS]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/fetch.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t keep(char* data, size_t, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, n);
  return n;
}

bool inProcess(const std::string& url) {
  CURL* e = curl_easy_init();
  if (!e) return false;
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30'000L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(&body));
  long status = 0;
  bool ok = curl_easy_perform(e) == CURLE_OK && curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status == 200;
  curl_easy_cleanup(e);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_fetch FETCH_PROGRAM URL [REQUESTS_PER_ROUND] [ROUNDS]\n");
    return 2;
  }
  http::UseFetchProgram(argv[1]);
  const std::string url = argv[2];
  const int perRound = argc > 3 ? std::atoi(argv[3]) : 200;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const http::Client client;
  std::vector<double> child, inproc;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < perRound; ++i) {
      auto t = Clock::now();
      auto r = client.Get(url);
      if (!r || r->status != 200) {
        std::fprintf(stderr, "bench_fetch: %s\n", r ? "not 200" : r.error().text.c_str());
        return 1;
      }
      child.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      t = Clock::now();
      if (!inProcess(url)) {
        std::fprintf(stderr, "bench_fetch: in-process request failed\n");
        return 1;
      }
      inproc.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
  }
  std::printf("child %.3f\ninprocess %.3f\nrequests %zu\n", median(child), median(inproc), child.size());
  return 0;
}
