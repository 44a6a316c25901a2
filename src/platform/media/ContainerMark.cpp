#include "platform/media/ContainerMark.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace platform::detail {

ContainerMark containerMarkOf(const std::string& path) {
    char head[12] = {};
    ssize_t got = 0;
    if (const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); descriptor >= 0) {
        got = ::pread(descriptor, head, sizeof head, 0);
        ::close(descriptor);
    }
    const std::string start(head, size_t(std::max<ssize_t>(got, 0)));
    if (start.size() < 4) return ContainerMark::unknown;
    for (const char* mark : {"RIFF", "RIFX", "RF64", "BW64", "FORM", "caff", "fLaC", ".snd", "dns.", "riff", "NIST", "Crea"})
        if (start.compare(0, 4, mark) == 0) return ContainerMark::sndfile;
    // Ogg (Vorbis, Opus): FFmpeg seeks in it from a table of its packets, where libsndfile decodes
    // from the start or trusts page granules that may disagree with the decoded samples.
    // Matroska/WebM, MP3 with an ID3 tag, and MP4/QuickTime files, which start with a sized box.
    if (start.compare(0, 4, "OggS") == 0 || start.compare(0, 4, "\x1A\x45\xDF\xA3") == 0 || start.compare(0, 3, "ID3") == 0)
        return ContainerMark::ffmpeg;
    if (start.size() >= 8)
        for (const char* box : {"ftyp", "moov", "mdat", "free", "wide", "skip"})
            if (start.compare(4, 4, box) == 0) return ContainerMark::ffmpeg;
    return ContainerMark::unknown;
}

}  // namespace platform::detail
