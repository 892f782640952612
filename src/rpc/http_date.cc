/*
 * Reads and writes HTTP dates. ParseHttpDate trims the text and tries the three forms in turn,
 * each with a fresh DateScanner. The scanner consumes text left to right and latches the first
 * failure, so a form is accepted only when every part matched and no text is left. ToSeconds then
 * rejects impossible calendar dates and converts through std::chrono. FormatHttpDate always writes
 * the IMF-fixdate form.
 */
#include "rpc/http_date.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "rpc/http_text.h"

namespace vok {
namespace {

// Ordered from Sunday, as weekday::c_encoding counts, which indexes this table in FormatHttpDate.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                   "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Name returns the zero-based index here, so ToSeconds adds one to get the month number.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the parts of a date left to right; every step fails once one has failed.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}
  bool ok() const { return ok_; }
  // Needs no failure and no text left, so trailing bytes such as "+1" after "GMT" reject the form.
  bool done() const { return ok_ && s_.empty(); }

  void Lit(std::string_view lit) {
    if (ok_ && s_.substr(0, lit.size()) == lit) {
      s_.remove_prefix(lit.size());
    } else {
      ok_ = false;
    }
  }
  // One of `names`, case-insensitive; returns its index.
  template <size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    if (!ok_) return 0;
    for (size_t i = 0; i < N; ++i) {
      if (s_.size() >= names[i].size() && IEquals(s_.substr(0, names[i].size()), names[i])) {
        s_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return 0;
  }
  // Between `min` and `max` decimal digits.
  int Num(size_t min, size_t max) {
    size_t n = 0;
    int v = 0;
    while (ok_ && n < max && n < s_.size() && s_[n] >= '0' && s_[n] <= '9') v = v * 10 + (s_[n++] - '0');
    if (n < min) ok_ = false;
    if (ok_) s_.remove_prefix(n);
    return v;
  }
  bool Peek(char c) const { return ok_ && !s_.empty() && s_[0] == c; }
  // "hh:mm:ss" in seconds of the day.
  int Clock() {
    int h = Num(2, 2);
    Lit(":");
    int m = Num(2, 2);
    Lit(":");
    int sec = Num(2, 2);
    // Ranges are checked once all three parts are read; after an earlier failure Num returns 0
    // without consuming. E.g. "08:49:37" gives 8*3600 + 49*60 + 37 = 31777.
    if (h > 23 || m > 59 || sec > 59) ok_ = false;
    return h * 3600 + m * 60 + sec;
  }
  void Zone() {
    if (!ok_) return;
    // On text shorter than three bytes, substr gives the whole rest, which cannot equal a
    // three-letter zone, so the form fails.
    if (s_.substr(0, 3) == "GMT" || s_.substr(0, 3) == "UTC") {
      s_.remove_prefix(3);
    } else {
      ok_ = false;
    }
  }

 private:
  std::string_view s_;
  bool ok_ = true;
};

std::optional<int64_t> ToSeconds(int year, int month0, int day, int clock) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month0 + 1)),
                     std::chrono::day(unsigned(day))};
  // ok() rejects dates such as 29 Feb 2023 or 31 Apr, which the scanner's digit counts alone let
  // through.
  if (!ymd.ok()) return std::nullopt;
  // Days since 1970-01-01 times 86400 plus the seconds of the day: 6 Nov 1994 is day 9075, and
  // 9075*86400 + 31777 = 784111777.
  return int64_t(sys_days(ymd).time_since_epoch().count()) * 86400 + clock;
}

}  // namespace

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  text = TrimOws(text);
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    DateScanner s(text);
    s.Name(kDays);
    s.Lit(", ");
    int day = s.Num(2, 2);
    s.Lit(" ");
    int mon = s.Name(kMonths);
    s.Lit(" ");
    int year = s.Num(4, 4);
    s.Lit(" ");
    int clock = s.Clock();
    s.Lit(" ");
    s.Zone();
    if (s.done()) return ToSeconds(year, mon, day, clock);
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 are 19xx.
    DateScanner s(text);
    s.Name(kLongDays);
    s.Lit(", ");
    int day = s.Num(2, 2);
    s.Lit("-");
    int mon = s.Name(kMonths);
    s.Lit("-");
    int yy = s.Num(2, 2);
    s.Lit(" ");
    int clock = s.Clock();
    s.Lit(" ");
    s.Zone();
    // Two-digit years: 94 gives 1994, 68 gives 2068.
    if (s.done()) return ToSeconds(yy >= 69 ? 1900 + yy : 2000 + yy, mon, day, clock);
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    DateScanner s(text);
    s.Name(kDays);
    s.Lit(" ");
    int mon = s.Name(kMonths);
    s.Lit(" ");
    // asctime pads a one-digit day with a space ("Nov  6"); the pad is consumed here, and Num(1,
    // 2) then takes "6" or "06".
    if (s.Peek(' ')) s.Lit(" ");
    int day = s.Num(1, 2);
    s.Lit(" ");
    int clock = s.Clock();
    s.Lit(" ");
    int year = s.Num(4, 4);
    if (s.done()) return ToSeconds(year, mon, day, clock);
  }
  return std::nullopt;
}

std::string FormatHttpDate(int64_t seconds) {
  using namespace std::chrono;
  // Division truncates toward zero, so a negative remainder is moved into 0..86399 and the day
  // lowered: -1 gives day -1 and 86399, that is, 31 Dec 1969 23:59:59.
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const sys_days sd{std::chrono::days(days)};
  const year_month_day ymd{sd};
  const weekday wd{sd};
  char buf[64];
  // The month from year_month_day is one-based, hence the minus one when indexing kMonths.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                std::string(kDays[wd.c_encoding()]).c_str(), unsigned(ymd.day()),
                std::string(kMonths[unsigned(ymd.month()) - 1]).c_str(), int(ymd.year()),
                int(rem / 3600), int(rem / 60 % 60), int(rem % 60));
  return buf;
}

}  // namespace vok
