// dnsd's reader of the question of a query.
#pragma once
#include <cstddef>
#include <cstdint>

// The offset just past the first question's type and class, or 0 when a label is above 63 (a
// compression pointer too) or the name, type or class runs past len. *name_len counts the name's
// bytes with its terminating zero.
size_t dnsd_question_end(const uint8_t *packet, size_t len, size_t *name_len);
// '.'-separated text into labels in place: "." + name becomes the labels and the root zero.
void dns_undot(char *text);
// Label lengths of 1 to 63 and at most 253 characters in all.
bool dnsd_name_ok(const char *name);
