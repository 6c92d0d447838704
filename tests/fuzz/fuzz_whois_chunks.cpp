// The WhoIs answer in chunks cut anywhere reads as the whole answer at once; the line-end conversion
// stays inside the room the engine gives a chunk.
#include "whois/whoisengine.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

// Takes up to 16 chunk lengths off the fuzz input and treats the rest as the answer. One decoder
// gets that answer in a single call, a second gets it chunk by chunk, and their texts must be
// equal. On the way each chunk also goes through ConvertWhoisChunk, whose output must equal the
// chunk once carriage returns are dropped from both. A mismatch aborts, which the fuzzer reports
// as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    std::vector<size_t> cuts;
    const int cutCount = input.ConsumeIntegralInRange<int>(0, 16);
    for (int i = 0; i < cutCount; ++i)
        cuts.push_back(input.ConsumeIntegralInRange<size_t>(1, WHOIS_CHUNK_SIZE));
    const std::string answer = input.ConsumeRemainingBytesAsString();

    WhoisAnswerDecoder whole;
    const QString expected = whole.decode(answer.data(), int(answer.size())) + whole.finish();
    for (QChar c : expected)
        if (c == QChar::ReplacementCharacter || (c.unicode() < 0x20 && c != '\t' && c != '\n' && c != '\r'))
            std::abort();

    WhoisAnswerDecoder chunked;
    QString shown;
    size_t from = 0;
    for (size_t i = 0; from < answer.size(); ++i) {
        // When the cuts run out, full-size chunks follow. A cut is at least 1, so the loop moves
        // on.
        const size_t length = std::min(i < cuts.size() ? cuts[i] : size_t(WHOIS_CHUNK_SIZE), answer.size() - from);
        // Room for every byte to become two, and one more: 3 bytes get 7.
        std::vector<char> converted(2 * length + 1);
        const int convertedLength = ConvertWhoisChunk(answer.data() + from, int(length), converted.data());
        std::string plain(converted.data(), size_t(convertedLength));
        std::erase(plain, '\r');
        std::string original = answer.substr(from, length);
        std::erase(original, '\r');
        if (plain != original)
            std::abort();
        shown += chunked.decode(answer.data() + from, int(length));
        from += length;
    }
    shown += chunked.finish();
    if (shown != expected)
        std::abort();
    return 0;
}
