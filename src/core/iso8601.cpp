#include "core/iso8601.h"

#include <cstdio>

namespace vantorel::core {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y += m <= 2;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

struct Parts {
    int64_t year;
    unsigned month, day, hour, minute, second, millis;
};

Parts split(int64_t millis) {
    int64_t days = millis >= 0 ? millis / 86'400'000 : -((-millis + 86'399'999) / 86'400'000);
    int64_t rest = millis - days * 86'400'000;
    Parts p{};
    civilFromDays(days, p.year, p.month, p.day);
    p.hour = unsigned(rest / 3'600'000);
    p.minute = unsigned(rest / 60'000 % 60);
    p.second = unsigned(rest / 1000 % 60);
    p.millis = unsigned(rest % 1000);
    return p;
}

std::optional<std::string> format(int64_t millis, char separator, bool fraction, bool zone) {
    if (millis < kEarliestWritableMillis || millis > kLatestWritableMillis) return std::nullopt;
    Parts p = split(millis);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02u:%02u:%02u", static_cast<long long>(p.year), p.month,
                          p.day, separator, p.hour, p.minute, p.second);
    std::string out(buf, size_t(n));
    if (fraction) {
        std::snprintf(buf, sizeof buf, ".%03u", p.millis);
        out += buf;
    }
    if (zone) out += 'Z';
    return out;
}

class Reader {
public:
    explicit Reader(std::string_view t) : t_(t) {}
    // A count known at each call lets every read unroll in place (timestamps are read per frame).
    template <size_t count>
    [[gnu::always_inline]] bool digits(unsigned& out) {
        if (pos_ + count > t_.size()) return false;
        unsigned v = 0;
        for (size_t i = 0; i < count; ++i) {
            char c = t_[pos_ + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + unsigned(c - '0');
        }
        pos_ += count;
        out = v;
        return true;
    }
    [[gnu::always_inline]] bool literal(char c) {
        if (pos_ < t_.size() && t_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool peek(char c) const { return pos_ < t_.size() && t_[pos_] == c; }
    bool atEnd() const { return pos_ == t_.size(); }

private:
    std::string_view t_;
    size_t pos_ = 0;
};

enum class Fraction { forbidden, required, optional };

std::optional<int64_t> parse(std::string_view text, Fraction fraction) {
    Reader r(text);
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!r.digits<4>(y) || !r.literal('-') || !r.digits<2>(mo) || !r.literal('-') || !r.digits<2>(d) ||
        !r.literal('T') || !r.digits<2>(h) || !r.literal(':') || !r.digits<2>(mi) || !r.literal(':') ||
        !r.digits<2>(s))
        return std::nullopt;
    unsigned ms = 0;
    if (r.literal('.')) {
        if (fraction == Fraction::forbidden) return std::nullopt;
        unsigned digit = 0;
        int count = 0;
        unsigned scale = 100;
        while (r.digits<1>(digit)) {
            if (++count > 9) return std::nullopt;
            ms += digit * scale;
            scale /= 10;
        }
        if (count == 0) return std::nullopt;
    } else if (fraction == Fraction::required) {
        return std::nullopt;
    }
    int64_t offsetMinutes = 0;
    if (!r.literal('Z')) {
        int sign;
        if (r.literal('+')) sign = 1;
        else if (r.literal('-')) sign = -1;
        else return std::nullopt;
        unsigned oh = 0, om = 0;
        if (!r.digits<2>(oh) || !r.literal(':') || !r.digits<2>(om) || oh > 23 || om > 59) return std::nullopt;
        offsetMinutes = sign * int64_t(oh * 60 + om);
    }
    if (!r.atEnd()) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || s > 59) return std::nullopt;
    int64_t days = daysFromCivil(y, mo, d);
    const int64_t millis = ((days * 24 + h) * 60 + mi - offsetMinutes) * 60'000 + int64_t(s) * 1000 + ms;
    // An offset can carry year 0000 or 9999 out of the range the writers take: such an instant
    // has no text of ours, so none is read either.
    if (millis < kEarliestWritableMillis || millis > kLatestWritableMillis) return std::nullopt;
    return millis;
}

}  // namespace

std::optional<std::string> formatIso8601Seconds(int64_t millis) { return format(millis, 'T', false, true); }
std::optional<std::string> formatIso8601Millis(int64_t millis) { return format(millis, 'T', true, true); }
std::optional<std::string> formatDatabaseTimestamp(int64_t millis) { return format(millis, ' ', true, false); }

std::optional<int64_t> parseIso8601Seconds(std::string_view text) { return parse(text, Fraction::forbidden); }
std::optional<int64_t> parseIso8601Millis(std::string_view text) { return parse(text, Fraction::required); }
std::optional<int64_t> parseIso8601(std::string_view text) { return parse(text, Fraction::optional); }

std::optional<int64_t> parseDatabaseTimestamp(std::string_view text) {
    Reader r(text);
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (!r.digits<4>(y) || !r.literal('-') || !r.digits<2>(mo) || !r.literal('-') || !r.digits<2>(d) ||
        !r.literal(' ') || !r.digits<2>(h) || !r.literal(':') || !r.digits<2>(mi) || !r.literal(':') ||
        !r.digits<2>(s) || !r.literal('.') || !r.digits<3>(ms) || !r.atEnd())
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || s > 59) return std::nullopt;
    int64_t days = daysFromCivil(y, mo, d);
    return ((days * 24 + h) * 60 + mi) * 60'000 + int64_t(s) * 1000 + ms;
}

}  // namespace vantorel::core
