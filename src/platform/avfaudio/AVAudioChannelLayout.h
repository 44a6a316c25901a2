// A channel layout named by its tag, or by a bitmap of the speaker positions its channels feed. The
// tags known here: kAudioChannelLayoutTag_DiscreteInOrder (147 << 16) | n, the mono and stereo tags,
// and kAudioChannelLayoutTag_UseChannelBitmap; the low 16 bits of another tag count its channels.
// A bitmap layout's channels come in the order of their bits, as in a WAVE file's channel mask
// (whose bits are the same positions).
#pragma once

#include <bit>
#include <cstdint>
#include <optional>

namespace platform {

using AudioChannelLayoutTag = uint32_t;
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_UseChannelBitmap = 1u << 16;
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Mono = (100u << 16) | 1;
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Stereo = (101u << 16) | 2;
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_DiscreteInOrder = 147u << 16;

using AudioChannelBitmap = uint32_t;
inline constexpr AudioChannelBitmap kAudioChannelBit_Left = 1u << 0;
inline constexpr AudioChannelBitmap kAudioChannelBit_Right = 1u << 1;
inline constexpr AudioChannelBitmap kAudioChannelBit_Center = 1u << 2;
inline constexpr AudioChannelBitmap kAudioChannelBit_LFEScreen = 1u << 3;
inline constexpr AudioChannelBitmap kAudioChannelBit_LeftSurround = 1u << 4;   // rear left
inline constexpr AudioChannelBitmap kAudioChannelBit_RightSurround = 1u << 5;  // rear right
inline constexpr AudioChannelBitmap kAudioChannelBit_LeftCenter = 1u << 6;
inline constexpr AudioChannelBitmap kAudioChannelBit_RightCenter = 1u << 7;
inline constexpr AudioChannelBitmap kAudioChannelBit_CenterSurround = 1u << 8;
inline constexpr AudioChannelBitmap kAudioChannelBit_LeftSurroundDirect = 1u << 9;   // side left
inline constexpr AudioChannelBitmap kAudioChannelBit_RightSurroundDirect = 1u << 10;  // side right
inline constexpr AudioChannelBitmap kAudioChannelBit_TopCenterSurround = 1u << 11;
inline constexpr AudioChannelBitmap kAudioChannelBit_VerticalHeightLeft = 1u << 12;
inline constexpr AudioChannelBitmap kAudioChannelBit_VerticalHeightCenter = 1u << 13;
inline constexpr AudioChannelBitmap kAudioChannelBit_VerticalHeightRight = 1u << 14;
inline constexpr AudioChannelBitmap kAudioChannelBit_TopBackLeft = 1u << 15;
inline constexpr AudioChannelBitmap kAudioChannelBit_TopBackCenter = 1u << 16;
inline constexpr AudioChannelBitmap kAudioChannelBit_TopBackRight = 1u << 17;
// Every position above: a bitmap with others names none this platform knows.
inline constexpr AudioChannelBitmap kAudioChannelBitsKnown = (1u << 18) - 1;

class AVAudioChannelLayout {
public:
    // init(layoutTag:): none for a tag of another family or with no channels.
    static std::optional<AVAudioChannelLayout> layoutWithLayoutTag(AudioChannelLayoutTag tag) {
        const uint32_t family = tag >> 16;
        if ((tag & 0xFFFF) == 0) return std::nullopt;
        if (family != 147 && tag != kAudioChannelLayoutTag_Mono && tag != kAudioChannelLayoutTag_Stereo) return std::nullopt;
        return AVAudioChannelLayout(tag, 0);
    }
    // init(layout:) of a layout given by its bitmap: none for an empty one or one with positions
    // not known here.
    static std::optional<AVAudioChannelLayout> layoutWithChannelBitmap(AudioChannelBitmap bitmap) {
        if (bitmap == 0 || (bitmap & ~kAudioChannelBitsKnown) != 0) return std::nullopt;
        return AVAudioChannelLayout(kAudioChannelLayoutTag_UseChannelBitmap, bitmap);
    }
    // The layout a file of `channels` channels that names none is taken to have: 3 = L R C,
    // 4 = L R Ls Rs, 5 = L R C Ls Rs, 6 = 5.1 (L R C LFE Ls Rs), 7 = 6.1 (with a centre surround
    // before the sides), 8 = 7.1 (L R C LFE Ls Rs and the two sides). None for other counts.
    static std::optional<AVAudioChannelLayout> defaultLayoutForChannelCount(uint32_t channels) {
        constexpr AudioChannelBitmap front = kAudioChannelBit_Left | kAudioChannelBit_Right;
        constexpr AudioChannelBitmap rear = kAudioChannelBit_LeftSurround | kAudioChannelBit_RightSurround;
        constexpr AudioChannelBitmap side = kAudioChannelBit_LeftSurroundDirect | kAudioChannelBit_RightSurroundDirect;
        constexpr AudioChannelBitmap centre = kAudioChannelBit_Center, lfe = kAudioChannelBit_LFEScreen;
        switch (channels) {
        case 3: return layoutWithChannelBitmap(front | centre);
        case 4: return layoutWithChannelBitmap(front | rear);
        case 5: return layoutWithChannelBitmap(front | centre | rear);
        case 6: return layoutWithChannelBitmap(front | centre | lfe | rear);
        case 7: return layoutWithChannelBitmap(front | centre | lfe | kAudioChannelBit_CenterSurround | side);
        case 8: return layoutWithChannelBitmap(front | centre | lfe | rear | side);
        default: return std::nullopt;
        }
    }

    AudioChannelLayoutTag layoutTag() const { return tag_; }
    // The positions of a bitmap layout; 0 for a layout named by another tag.
    AudioChannelBitmap channelBitmap() const { return bitmap_; }
    uint32_t channelCount() const {
        return tag_ == kAudioChannelLayoutTag_UseChannelBitmap ? uint32_t(std::popcount(bitmap_)) : tag_ & 0xFFFF;
    }
    bool operator==(const AVAudioChannelLayout&) const = default;

private:
    AVAudioChannelLayout(AudioChannelLayoutTag tag, AudioChannelBitmap bitmap) : tag_(tag), bitmap_(bitmap) {}
    AudioChannelLayoutTag tag_;
    AudioChannelBitmap bitmap_;
};

}  // namespace platform
