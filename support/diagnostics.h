// The one diagnostic sink and the fatal exit path.
#pragma once
#include <csetjmp>
#include <cstdarg>
#include <cstdint>

extern uint8_t log_targets;       // bit 0 stderr, bit 1 system log
extern const char *message_end;
extern int exit_delay;            // > 0 sleep before exit, < 0 long-jump to fatal_jump_buffer
extern jmp_buf fatal_jump_buffer;
extern uint8_t failure_exit_code;
// Runs once on the fatal path before the exit or jump (the codec driver drops its partial output).
extern void (*fatal_cleanup_hook)();

enum : uint8_t { log_to_stderr = 1, log_to_syslog = 2 };
// longjmp cannot deliver 0; the receiver maps this back to status 0.
constexpr int fatal_jump_zero_status = -2222;

void emit_message(const char *fmt, va_list args, const char *extra);
[[noreturn]] void fatal_exit();

void report_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report_error_with_errno(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal_error_with_errno(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report_errno_for(const char *text);
[[noreturn]] void fatal_errno_for(const char *text);
void report_errno_only();
[[noreturn]] void fatal_errno_only();
[[noreturn]] void fatal_resolver_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void info_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report_ignored_arguments(const char *first_operand);
