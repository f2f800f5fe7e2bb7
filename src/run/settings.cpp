/*
 * Reads one optional numeric setting from the environment, accepts only plain decimal digits
 * within the caller's range, and names the variable and the accepted range when it refuses a
 * value.
 */
#include "run/settings.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

bool readCountSetting(const char* name, uint64_t minimum, uint64_t maximum, uint64_t& value) {
    const char* text = getenv(name);
    if (text == nullptr) return true;
    // Digits only: strtoull alone would take spaces, a sign and "0x".
    uint64_t number = 0;
    // An empty string fails here, so a set but empty variable is refused and does not read as 0.
    bool good = *text != '\0';
    for (const char* c = text; good && *c != '\0'; ++c) {
        // A character below '0' wraps to a large unsigned value, so this single test against 9
        // rejects signs, spaces and letters alike.
        const unsigned digit = unsigned(*c) - '0';
        // Checked before multiplying: number * 10 + digit would exceed UINT64_MAX exactly when
        // number > (UINT64_MAX - digit) / 10.
        if (digit > 9 || number > (UINT64_MAX - digit) / 10) {
            good = false;
            break;
        }
        number = number * 10 + digit;
    }
    if (good && number >= minimum && number <= maximum) {
        value = number;
        return true;
    }
    printf("Bad value for %s: `%s` (expected a whole number from %" PRIu64 " to %" PRIu64 ")\n",
           name, text, minimum, maximum);
    return false;
}
