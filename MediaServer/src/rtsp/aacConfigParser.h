#pragma once

#include "utils/bitReader.h"

#include <cstdint>
#include <string>

// Reads an MPEG-4 AudioSpecificConfig given as hexadecimal text (the
// config= parameter of an RFC 3640 format). Reads are bounded: past the end
// they yield zero bits and mark the parse as failed.
class AacConfigParser : public BitReader {
public:
    struct AudioSpecificConfig {
        int objectType = -1;
        int samplingFrequencyIndex = -1;
        // From the table, or the explicit 24-bit value of index 15.
        uint32_t samplingFrequency = 0;
        int channelConfiguration = -1;
    };

    explicit AacConfigParser(const std::string& hexText);

    // 5 bits; the escape value 31 reads 6 more bits and gives 32 + them.
    // -1 when the bytes run out.
    int ReadAudioObjectType();
    // Object type, sampling frequency and channel configuration; fields
    // that could not be read stay -1 / 0.
    AudioSpecificConfig Parse();
};

// Rate of a sampling frequency index (0-12); 0 for any other index.
uint32_t aacSamplingFrequency(int index);
