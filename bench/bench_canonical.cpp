// The canonical number form against libphonenumber's Parse + Format(E164), region US, over the
// same mix of US and international texts.
#include "CommonUtils.h"

#include <phonenumbers/phonenumberutil.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Sixteen texts: US numbers in several punctuations, with and without the country code, and
// international ones led by + or 011. Both benchmarks walk them in this order, so a reported time
// is an average over the mix.
const char *const kInputs[] = {
    "(212) 555-1212",   "212.555.1212",       "1-212-555-1212",    "+1 212 555 1212",     "+2125551212",
    "1 (415) 555-2671", "+44 20 7946 0000",   "011 44 20 7946 0000", "+33 1 42 68 53 00", "+81 3-1234-5678",
    "0207 946 0000",    "(212)-555-1212",     "12125551212",       "+49 30 901820",       "+61 2 9374 4000",
    "800 555 0199",
};

void toCanonicalPhoneNumber(benchmark::State &state)
{
    // Converted before the loop, so that decoding the UTF-8 is not timed.
    std::vector<QString> inputs;
    for (const char *s : kInputs)
        inputs.push_back(QString::fromUtf8(s));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CommonUtils::toCanonicalPhoneNumber(inputs[i]));
        // After index 15 comes 0 again.
        i = (i + 1) % inputs.size();
    }
}
BENCHMARK(toCanonicalPhoneNumber);

void libphonenumberParseFormatE164(benchmark::State &state)
{
    using i18n::phonenumbers::PhoneNumber;
    using i18n::phonenumbers::PhoneNumberUtil;
    // Fetched outside the loop, since the first use of the singleton loads the library's metadata.
    const PhoneNumberUtil *util = PhoneNumberUtil::GetInstance();
    std::vector<std::string> inputs(std::begin(kInputs), std::end(kInputs));
    size_t i = 0;
    std::string out;
    for (auto _ : state) {
        // A new object for each pass, so no field of the previous number carries over; the output
        // string is reused and keeps its capacity.
        PhoneNumber number;
        util->Parse(inputs[i], "US", &number);
        util->Format(number, PhoneNumberUtil::E164, &out);
        benchmark::DoNotOptimize(out);
        i = (i + 1) % inputs.size();
    }
}
BENCHMARK(libphonenumberParseFormatE164);

} // namespace
