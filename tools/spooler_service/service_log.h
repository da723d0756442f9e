// The service's log: one line per event on standard error.
//
// Each line is "<when> spooler service: <text>". Under the journal (the
// environment's JOURNAL_STREAM names the very stream standard error is,
// as systemd sets it) <when> is the syslog priority, "<3>" error, "<4>"
// warning, "<6>" info, and the journal adds the time; anywhere else it is
// an ISO 8601 UTC timestamp to the millisecond ("2025-01-31T08:15:02.118Z").
// A line is written whole even when threads log at once; control
// characters in the text (titles and user names come from clients) become
// spaces, so no text can forge a line of its own. Lines longer than about
// 2 KiB are cut.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

namespace spooler_service {

enum class LogLevel { Error, Warning, Info };

// Logs one line at `level`.
void LogAt(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Logs one line at LogLevel::Info.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How lines start: decided once, at the first line, from the environment
// and standard error (see above).
enum class LogStyle { Timestamp, JournalPriority };
LogStyle CurrentLogStyle();

// What the monitor session and the monitor print on standard output
// becomes log lines too, with the log's prefix: standard output is a pipe
// that a thread of the log reads, line by line (info, and error for the
// session's complaints, which start "spooler_host: "). Standard error is
// left as it is, so a sanitizer's or the C library's last words on a crash
// still reach it directly. EndOutputCapture flushes standard output, gives
// it back to standard error and waits for the last line.
bool StartOutputCapture(std::string& why);
void EndOutputCapture();

// The whole line as LogAt writes it (with its newline), for a given style
// and time; exposed so the format can be checked without a clock.
std::string FormatLogLine(LogStyle style, LogLevel level, const timespec& when,
                          const std::string& text);

}  // namespace spooler_service
