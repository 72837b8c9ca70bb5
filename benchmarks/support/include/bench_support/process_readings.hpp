#pragma once
// What a benchmark reads of a process from /proc: its resident set, the CPU time it and its
// threads have spent (user and system), and the bytes it has written.
//
// The kernel counts CPU time in clock ticks (10 ms at the usual 100 Hz). Only /proc is read, so
// any thread may call these.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench_support {

// The resident set of process `pid` in MB (VmRSS), or -1 when it cannot be read.
double rss_mb(pid_t pid);

// The fields of the stat file at `path` (/proc/<pid>/stat or /proc/<pid>/task/<tid>/stat) after
// the command name, which is in parentheses and may hold spaces or parentheses itself: the
// first is the state (field 3 of proc(5)). None when it cannot be read.
std::optional<std::vector<std::string>> stat_fields(const std::string& path);

// Seconds of CPU that process `pid` has spent, all its threads (also those that have ended)
// together; none when there is no such process.
std::optional<double> process_cpu_seconds(pid_t pid);
// Seconds of CPU that thread `tid` of process `pid` has spent; none when it does not exist.
std::optional<double> thread_cpu_seconds(pid_t pid, pid_t tid);

// The bytes process `pid` has written with write(2) and its kin (writev, pwrite), to files and
// pipes (and sockets written so; send(2) is not counted), whether they reached a disk or not (a
// tmpfs has none); none when that cannot be read (another user's process, say).
std::optional<std::uint64_t> bytes_written(pid_t pid);

}  // namespace bench_support
