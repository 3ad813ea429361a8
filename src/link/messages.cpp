#include "link/messages.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/transport.h"
#include "platform/invariant.h"

namespace nimbro {

namespace {

constexpr int kNameBufferSize = 64;
constexpr int kStateBufferSize = 1025;
constexpr int kWindBufferSize = 32;

// Decimal integer conversion with the syntax of sscanf's "%d" (leading
// white space, optional sign, digits). Out-of-range values saturate to the
// int32 range instead of being undefined. Without digits target is kept.
void convertInt(const char* text, int32_t& target) {
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text) return;
    if (value > INT32_MAX) {
        target = INT32_MAX;
    } else if (value < INT32_MIN) {
        target = INT32_MIN;
    } else {
        target = static_cast<int32_t>(value);
    }
}

// Conversion of up to five floats separated by white space, with the syntax
// of sscanf's "%f %f %f %f %f". Stops at the first field that is not a
// number; the fields after it keep their values. Overflow gives an
// infinity, as strtof defines, rather than undefined behaviour.
void convertFloats(const char* text, float* const fields[5]) {
    for (int k = 0; k < 5; ++k) {
        char* end = nullptr;
        const float value = std::strtof(text, &end);
        if (end == text) return;
        *fields[k] = value;
        text = end;
    }
}

void convertBody(const char* text, CloudState& body) {
    float* const fields[5] = {&body.x, &body.y, &body.vx, &body.vy, &body.vapor};
    convertFloats(text, fields);
}

}  // namespace

void sendName(SocketHandle& handle, const char* name) {
    char buffer[kNameBufferSize];
    std::printf("sending NAME\n");
    std::snprintf(buffer, sizeof buffer, "NAME %s\n", name);
    sendLine(handle, buffer);
    const int n = readLine(handle, buffer, kNameBufferSize);
    buffer[n] = '\0';
    // "recieved" as the bot has always printed it (deliberate; docs/design.md, Deliberate oddities).
    std::printf("recieved %s\n", buffer);
}

void fetchState(SocketHandle& handle, WorldState& target) {
    char buffer[kStateBufferSize];
    target.storms.clear();
    target.rainclouds.clear();
    int32_t ownIndex = -1;
    int64_t stormCounter = 0;  // 64 bits: no count of lines a server can send overflows it
    // One record for every body line of this fetch, vapor 0 at first (deliberate;
    // docs/design.md, Deliberate oddities).
    CloudState record;

    std::snprintf(buffer, sizeof buffer, "GET_STATE\n");
    sendLine(handle, buffer);
    for (;;) {
        if (handle == kNoSocket) return;
        const int n = readLine(handle, buffer, kStateBufferSize);
        // readLine leaves the text zero-terminated inside the buffer.
        char* blank = std::strchr(buffer, ' ');
        if (blank != nullptr) {
            *blank = '\0';
            const char* rest = blank + 1;
            if (std::strcmp(buffer, "BEGIN_STATE") == 0) {
                convertInt(rest, target.tick);
            } else if (std::strcmp(buffer, "YOU") == 0) {
                convertInt(rest, ownIndex);
            } else if (std::strcmp(buffer, "THUNDERSTORM") == 0) {
                convertBody(rest, record);
                if (stormCounter == ownIndex) {
                    target.own = record;
                } else {
                    target.storms.push_back(record);
                }
                ++stormCounter;
            } else if (std::strcmp(buffer, "RAINCLOUD") == 0) {
                convertBody(rest, record);
                if (record.vapor >= 1.0f) target.rainclouds.push_back(record);  // false for NaN
            }
        }
        if (std::strcmp(buffer, "END_STATE") == 0) return;
        if (n == 0) return;  // also an empty line (deliberate; docs/design.md, Deliberate oddities)
    }
}

void sendWind(SocketHandle& handle, float wx, float wy) {
    char buffer[kWindBufferSize];
    std::printf("sending WIND %f %f\n", wx, wy);
    const int length = std::snprintf(buffer, sizeof buffer, "WIND %f %f\n", wx, wy);
    NIMBRO_ASSERT(length > 0, "the longer line is sized by the length");
    if (length >= kWindBufferSize) {
        // Only a component of magnitude 10000 or more gets here; the server
        // still receives the whole line.
        std::string line(static_cast<std::size_t>(length) + 1, '\0');
        std::snprintf(line.data(), line.size(), "WIND %f %f\n", wx, wy);
        sendLine(handle, line.c_str());
    } else {
        sendLine(handle, buffer);
    }
    const int n = readLine(handle, buffer, kWindBufferSize);
    buffer[n] = '\0';
    // "recieved" as the bot has always printed it (deliberate; docs/design.md, Deliberate oddities).
    std::printf("recieved %s\n", buffer);
}

int64_t stepTo(SocketHandle& handle, int32_t tick) {
    char buffer[kWindBufferSize];
    std::snprintf(buffer, sizeof buffer, "STEP %d\n", static_cast<int>(tick));
    sendLine(handle, buffer);
    if (handle == kNoSocket) return -1;
    readLine(handle, buffer, kWindBufferSize);
    if (std::strncmp(buffer, "TICK ", 5) != 0) return -1;
    char* end = nullptr;
    const long long reached = std::strtoll(buffer + 5, &end, 10);
    if (end == buffer + 5 || *end != '\0' || reached < 0) return -1;
    return reached;
}

}  // namespace nimbro
