/*
 * Decodes the hexadecimal text of an AAC configuration into bytes, then reads its leading fields
 * bit by bit. The constructor fills the inherited byte buffer; Parse rewinds it and reads object
 * type, rate and channels in their bit order. A field is stored only if its bits were there, so
 * short text leaves the later ones at their defaults.
 */
#include "rtsp/aacConfigParser.h"

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr uint32_t kFrequencies[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};

} // namespace

uint32_t aacSamplingFrequency(int index) {
    if (index < 0 || index >= static_cast<int>(sizeof(kFrequencies) / sizeof(kFrequencies[0])))
        return 0;
    return kFrequencies[index];
}

AacConfigParser::AacConfigParser(const std::string& hexText) {
    // Two characters per byte, a trailing single character makes a byte of
    // its own; the pair's leading hexadecimal digits give the value.
    for (size_t i = 0; i < hexText.size(); i += 2) {
        uint32_t value = 0;
        for (size_t j = i; j < i + 2 && j < hexText.size(); ++j) {
            const int digit = hexDigit(hexText[j]);
            if (digit < 0)
                break;
            // The text "1G" gives 0x01, because the G ends the pair, and a lone "5" gives 0x05.
            value = value * 16 + static_cast<uint32_t>(digit);
        }
        bytes.push_back(static_cast<char>(value & 0xFF));
    }
}

int AacConfigParser::ReadAudioObjectType() {
    uint32_t type = ReadBits(5);
    if (type == 31)
        type = 32 + ReadBits(6);
    return failed ? -1 : static_cast<int>(type);
}

AacConfigParser::AudioSpecificConfig AacConfigParser::Parse() {
    // For "1190" the bits are 00010 0011 0010 and three spare ones: object type 2, index 3 for
    // 48000 Hz, 2 channels.
    AudioSpecificConfig config;
    Rewind();
    config.objectType = ReadAudioObjectType();
    if (failed)
        return config;
    const auto index = static_cast<int>(ReadBits(4));
    // Index 13 or 14 does not fail the parse: it is stored with a frequency of 0.
    const uint32_t frequency = index == 15 ? ReadBits(24) : aacSamplingFrequency(index);
    if (failed)
        return config;
    config.samplingFrequencyIndex = index;
    config.samplingFrequency = frequency;
    const auto channels = static_cast<int>(ReadBits(4));
    if (!failed)
        config.channelConfiguration = channels;
    return config;
}
