#pragma once

// Makes the calling process see a kernel from before Linux 6.16, which does not know the
// socket option SO_PASSRIGHTS: a seccomp filter answers setsockopt(SOL_SOCKET, SO_PASSRIGHTS)
// with ENOPROTOOPT, as such a kernel does, and lets every other call through. The filter stays
// with the process and whatever it executes, so it is set in a child before it runs a program.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace testing_support {

inline constexpr int kPassRightsOption = 83;  // SO_PASSRIGHTS, Linux 6.16

#if defined(__x86_64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr unsigned kAuditArch = 0;
#endif

// Whether the filter can be set on this machine at all.
inline bool canHidePassRights() {
    return kAuditArch != 0;
}

// False when the filter could not be set. Only system calls: fit for a forked child.
inline bool hidePassRights() {
    if (!canHidePassRights()) return false;
    // The arguments' low halves, on these little-endian machines.
    constexpr unsigned level = offsetof(seccomp_data, args) + 1 * sizeof(__u64);
    constexpr unsigned option = offsetof(seccomp_data, args) + 2 * sizeof(__u64);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setsockopt, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, level),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, option),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kPassRightsOption, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOPROTOOPT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

}  // namespace testing_support
