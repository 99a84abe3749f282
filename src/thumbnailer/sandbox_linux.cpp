// Linux: close_range, glibc's arena count, and a seccomp filter through libseccomp.
#include <linux/close_range.h>
#include <malloc.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "thumbnailer/sandbox.h"

namespace sandbox {

namespace {

// glibc gives each thread its own 64 MiB arena of address space; two are plenty for a decoder
// that works on one picture at a time, and keep the address-space limit for pictures.
constexpr int kMallocArenas = 2;

// The calls a decoder makes once started: memory, threads, time, reading the file it was
// handed, and the socket to the helper. Everything else fails with EPERM; the calls that would
// reach beyond the process (opening files, the network, starting programs) end it outright.
constexpr int kAllowed[] = {
    SCMP_SYS(read),
    SCMP_SYS(pread64),
    SCMP_SYS(readv),
    SCMP_SYS(write),
    SCMP_SYS(writev),
    SCMP_SYS(lseek),
    SCMP_SYS(fstat),
    SCMP_SYS(newfstatat),
    SCMP_SYS(statx),
    SCMP_SYS(close),
    SCMP_SYS(dup),
    SCMP_SYS(fcntl),
    SCMP_SYS(fadvise64),
    SCMP_SYS(recvmsg),
    SCMP_SYS(sendmsg),
    SCMP_SYS(recvfrom),
    SCMP_SYS(sendto),
    SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    SCMP_SYS(eventfd2),
    SCMP_SYS(mmap),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(mprotect),
    SCMP_SYS(madvise),
    SCMP_SYS(brk),
    SCMP_SYS(futex),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(set_tid_address),
    SCMP_SYS(membarrier),
    SCMP_SYS(sched_yield),
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(tgkill),
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(sigaltstack),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(getrusage),
    SCMP_SYS(sysinfo),
    SCMP_SYS(getrandom),
    SCMP_SYS(restart_syscall),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
};

constexpr int kKilled[] = {
    SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect),
    SCMP_SYS(bind),   SCMP_SYS(listen),   SCMP_SYS(accept), SCMP_SYS(accept4),    SCMP_SYS(fork),
    SCMP_SYS(vfork),  SCMP_SYS(ptrace),   SCMP_SYS(kill),   SCMP_SYS(setrlimit),  SCMP_SYS(prlimit64),
    SCMP_SYS(unlink), SCMP_SYS(unlinkat), SCMP_SYS(rename), SCMP_SYS(renameat),   SCMP_SYS(renameat2),
};

}  // namespace

void CloseAllBut(int keep) {
  if (keep > 0) ::close_range(0, unsigned(keep) - 1, 0);
  ::close_range(unsigned(keep) + 1, UINT_MAX, 0);
}

bool Confine() {
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (!ctx) return false;
  bool ok = true;
  for (int call : kAllowed) ok = ok && ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) == 0;
  for (int call : kKilled) ok = ok && ::seccomp_rule_add(ctx, SCMP_ACT_KILL_PROCESS, call, 0) == 0;
  // Files: never opened, by any call. EACCES, so a library that looks for an optional file
  // carries on without it.
  for (int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat)}) {
    ok = ok && ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), call, 0) == 0;
  }
  // Threads only: a clone that makes a new process ends the decoder; clone3 says it is not
  // there, so the C library falls back to clone, whose flags the filter can read.
  const scmp_arg_cmp thread{0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD};
  const scmp_arg_cmp process{0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0};
  ok = ok && ::seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1, &thread) == 0;
  ok = ok && ::seccomp_rule_add_array(ctx, SCMP_ACT_KILL_PROCESS, SCMP_SYS(clone), 1, &process) == 0;
  ok = ok && ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  // Naming a thread is the only prctl the library makes.
  const scmp_arg_cmp naming{0, SCMP_CMP_EQ, PR_SET_NAME, 0};
  ok = ok && ::seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, &naming) == 0;
  // Every thread of the process, also those the image library started before this call.
  ok = ok && ::seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
  // seccomp_load sets no_new_privs first.
  ok = ok && ::seccomp_load(ctx) == 0;
  ::seccomp_release(ctx);
  return ok;
}

}  // namespace sandbox
