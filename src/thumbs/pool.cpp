#include "thumbs/pool.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "base/child.h"
#include "thumbs/protocol.h"

namespace thumbs {

namespace {

// Whether the process has ended already (reaping it if so).
bool ended(pid_t pid) {
  pid_t r;
  do {
    r = ::waitpid(pid, nullptr, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

}  // namespace

Pool::Pool(PoolOptions options) : options_(std::move(options)) {
  if (options_.most == 0) options_.most = std::max(1u, std::thread::hardware_concurrency());
  idleTask_ = std::jthread([this](std::stop_token stop) { endIdleLoop(stop); });
}

Pool::~Pool() {
  idleTask_.request_stop();
  if (idleTask_.joinable()) idleTask_.join();
  std::unique_lock lock(mu_);
  for (auto& d : idle_) base::KillAndReap(d->pid);
  running_ -= idle_.size();
  idle_.clear();
  // Requests under way hold their decoders; they end them or give them back to no one.
}

std::size_t Pool::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

base::Result<std::unique_ptr<Pool::Decoder>> Pool::start() const {
  if (options_.program.empty()) return base::Fail("no decoder program", base::ErrKind::NotFound);
  int fds[2];
  BASE_TRY(base::SocketPair(fds));
  paths::Fd mine(fds[0]);
  paths::Fd theirs(fds[1]);

  auto pid = base::StartWithSocket(options_.program, theirs.Get(), kDecoderSocket);
  if (!pid) return base::FailSys(pid.error().code, "start decoder");

  auto d = std::make_unique<Decoder>();
  d->pid = *pid;
  d->sock = std::move(mine);
  return d;
}

base::Result<std::unique_ptr<Pool::Decoder>> Pool::take(const std::string& account) {
  std::unique_lock lock(mu_);
  const auto mine = [&] {
    auto it = held_.find(account);
    return it == held_.end() ? std::size_t(0) : it->second;
  };
  for (;;) {
    if (account.empty() || mine() < share()) {
      while (!idle_.empty()) {
        auto d = std::move(idle_.back());
        idle_.pop_back();
        // One that ended meanwhile (killed from outside, say) is not handed a request.
        if (!ended(d->pid)) {
          if (!account.empty()) held_[account]++;
          return d;
        }
        --running_;
      }
      if (running_ < options_.most) break;
    }
    freed_.wait(lock);
  }
  ++running_;
  if (!account.empty()) held_[account]++;
  lock.unlock();
  auto d = start();
  if (!d) {
    std::lock_guard again(mu_);
    --running_;
    freed_.notify_all();
  }
  return d;
}

void Pool::unshare(const std::string& account) {
  if (account.empty()) return;
  std::lock_guard lock(mu_);
  if (auto it = held_.find(account); it != held_.end() && --it->second == 0) held_.erase(it);
  freed_.notify_all();
}

void Pool::giveBack(std::unique_ptr<Decoder> d) {
  d->lastUsed = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(d));
  freed_.notify_all();
}

void Pool::end(std::unique_ptr<Decoder> d) {
  base::KillAndReap(d->pid);
  std::lock_guard lock(mu_);
  --running_;
  freed_.notify_all();
}

base::Result<std::string> Pool::Thumbnail(int file, std::uint64_t fileSize, std::uint32_t size,
                                          const std::string& account) {
  if (!ValidSize(size)) return base::Fail("thumbnail size", base::ErrKind::BadRequest);
  auto d = take(account);
  // The account's share is given back however the request ends (start failing included).
  struct Share {
    Pool& pool;
    const std::string& account;
    ~Share() { pool.unshare(account); }
  } share{*this, account};
  BASE_TRY(d);
  const auto deadline = std::chrono::steady_clock::now() + options_.deadline;
  if (auto sent = SendRequest((*d)->sock.Get(), file, Request{size, fileSize}); !sent) {
    end(std::move(*d));
    return std::unexpected(sent.error());
  }
  if (options_.sent) options_.sent((*d)->pid);
  auto reply = ReceiveReply((*d)->sock.Get(), deadline);
  if (!reply) {
    end(std::move(*d));
    return std::unexpected(reply.error());
  }
  if (reply->retiring) {
    end(std::move(*d));
  } else {
    giveBack(std::move(*d));
  }
  if (reply->answer != Answer::Picture) return base::Fail("no picture", base::ErrKind::BadRequest);
  return std::move(reply->png);
}

void Pool::EndIdle(std::chrono::steady_clock::time_point now) {
  std::vector<std::unique_ptr<Decoder>> old;
  {
    std::lock_guard lock(mu_);
    auto keep = std::stable_partition(idle_.begin(), idle_.end(),
                                      [&](const auto& d) { return now - d->lastUsed < options_.idle; });
    for (auto it = keep; it != idle_.end(); ++it) old.push_back(std::move(*it));
    idle_.erase(keep, idle_.end());
  }
  for (auto& d : old) end(std::move(d));
}

void Pool::endIdleLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (idle_.empty()) {
      freed_.wait(lock, stop, [&] { return !idle_.empty(); });
      continue;
    }
    auto oldest = (*std::ranges::min_element(idle_, {}, [](const auto& d) { return d->lastUsed; }))->lastUsed;
    if (freed_.wait_until(lock, stop, oldest + options_.idle, [] { return false; })) break;
    if (stop.stop_requested()) break;
    lock.unlock();
    EndIdle(std::chrono::steady_clock::now());
    lock.lock();
  }
}

}  // namespace thumbs
