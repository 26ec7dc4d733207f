// Strict number parsing, number formatting, clocks, user dates and the progress meter.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// Unit suffix table entry; a table ends with an entry whose multiplier is 0.
struct suffix_multiplier {
    char suffix[4];
    uint32_t multiplier;
};

// C-library-style conversions; errno reports the outcome (0, EINVAL for trailing
// non-alphanumeric text, ERANGE with an all-ones result for overflow or garbage).
uint64_t strict_strtoull(const char *text, char **end, int base);
int64_t strict_strtoll(const char *text, char **end, int base);
uint32_t strict_strtoul(const char *text, char **end, int base);
int32_t strict_strtol(const char *text, char **end, int base);

// b 512, k 1024, m 1048576: the block, kilo and mega suffixes of the dump and copy tools.
extern const suffix_multiplier bkm_suffixes[];

// Range-checked parsers: any error is fatal. suffixes may be NULL.
uint64_t parse_uint64_range(const char *text, int base, uint64_t min, uint64_t max,
                            const suffix_multiplier *suffixes);
uint64_t parse_uint64_suffix_base(const char *text, int base, const suffix_multiplier *suffixes);
uint64_t parse_uint64_dec_range(const char *text, uint64_t min, uint64_t max);
uint64_t parse_uint64_dec_suffix(const char *text, const suffix_multiplier *suffixes);
uint64_t parse_uint64_dec(const char *text);

uint32_t parse_uint_range(const char *text, int base, uint32_t min, uint32_t max,
                          const suffix_multiplier *suffixes);
uint32_t parse_uint_base_range(const char *text, int base, uint32_t min, uint32_t max);
uint32_t parse_uint_base_suffix(const char *text, int base, const suffix_multiplier *suffixes);
uint32_t parse_uint_base(const char *text, int base);
uint32_t parse_uint_dec_range_suffix(const char *text, uint32_t min, uint32_t max,
                                     const suffix_multiplier *suffixes);
uint32_t parse_uint_dec_range(const char *text, uint32_t min, uint32_t max);
uint32_t parse_uint_dec_suffix(const char *text, const suffix_multiplier *suffixes);
uint32_t parse_uint_dec(const char *text);

int32_t parse_int_range(const char *text, int base, int32_t min, int32_t max,
                        const suffix_multiplier *suffixes);
int32_t parse_int_dec_range(const char *text, int32_t min, int32_t max);
int32_t parse_int_dec(const char *text);
int32_t parse_nonneg_int(const char *text);
uint16_t parse_port_number(const char *text);

// Formatting. The *_to_buf and hex writers do not terminate; they return the end pointer.
char *unsigned_to_buf(uint32_t value, char *buf, size_t size);
char *signed_to_buf(int32_t value, char *buf, size_t size);
// Both share one static buffer: each call overwrites the previous result.
const char *unsigned_text(uint32_t value);
const char *signed_text(int32_t value);
char *bytes_to_hex(char *out, const void *bytes, size_t n);
// Hex pairs, optionally ':'-separated, into at most size bytes. NULL (errno EINVAL) on
// bad input; otherwise the end of the stored bytes, errno ERANGE when text was left over.
char *parse_hex_bytes(char *out, const char *text, size_t size);
// Static buffer, overwritten by each call.
const char *human_readable_size(uint64_t value, unsigned long block_size, unsigned long display_unit);
void format_number_5cols(uint64_t value, char *out, const char *scale);
void format_number_4cols(uint64_t value, char *out, const char *scale);

// Clocks and dates.
void clock_monotonic_or_die(struct timespec *ts);
uint64_t clock_usec();
uint64_t clock_msec();
uint32_t clock_seconds();
// tm holds the current local time on entry; the fields the text gives are replaced. With nsec,
// seconds may carry a fraction ("hh:mm:ss.fffffffff"), which goes there.
void parse_user_date(const char *text, struct tm *tm, long *nsec = nullptr);
time_t mktime_or_die(const char *text, struct tm *tm);

// Download progress meter on stderr.
struct meter_state {
    uint32_t last_amount;
    uint32_t last_update;
    uint32_t last_change;
    uint32_t start;
    const char *name;
};
void meter_start(meter_state *meter, const char *name);
void meter_update(meter_state *meter, uint64_t start_offset, uint64_t transferred, uint64_t total_size);
