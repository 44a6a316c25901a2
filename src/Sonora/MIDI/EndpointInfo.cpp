/*
 * Describes a MIDI endpoint as a value. EndpointInfo::of reads the endpoint's string properties
 * and unique ID from the platform, hashValue and operator== compare the descriptive fields, and
 * encode and decode convert to a JSON object and back. The MIDI class's listing methods build one
 * info for each source, destination or virtual endpoint. The endpoint reference is stored and
 * encoded but left out of both the hash and equality, so two infos that differ only there count as
 * equal.
 */
#include "Sonora/MIDI/EndpointInfo.h"

#include "Sonora/MIDI/MIDI.h"

#include "platform/foundation/JSONSerialization.h"

#include <functional>

namespace sonora {

namespace {
std::string stringProperty(MIDIEndpointRef endpoint, const char* property) {
    std::string value;
    // The call's status is ignored; value starts empty and is returned as the call left it.
    platform::MIDIObjectGetStringProperty(endpoint, property, &value);
    return value;
}

// Each step depends on the seed so far, so the same values in a different order give a different
// result.
void combine(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }
}  // namespace

EndpointInfo::EndpointInfo(std::string name, std::string displayName, std::string model, std::string manufacturer,
                           std::string image, std::string driverOwner, MIDIUniqueID midiUniqueID,
                           MIDIEndpointRef midiEndpointRef, std::optional<MIDIPortRef> midiPortRef)
    : name(std::move(name)), displayName(std::move(displayName)), model(std::move(model)),
      manufacturer(std::move(manufacturer)), image(std::move(image)), driverOwner(std::move(driverOwner)),
      midiUniqueID(midiUniqueID), midiEndpointRef(midiEndpointRef), midiPortRef(midiPortRef) {}

EndpointInfo EndpointInfo::of(MIDIEndpointRef endpoint) {
    EndpointInfo info;
    info.name = stringProperty(endpoint, platform::kMIDIPropertyName);
    info.displayName = stringProperty(endpoint, platform::kMIDIPropertyDisplayName);
    info.model = stringProperty(endpoint, platform::kMIDIPropertyModel);
    info.manufacturer = stringProperty(endpoint, platform::kMIDIPropertyManufacturer);
    info.image = stringProperty(endpoint, platform::kMIDIPropertyImage);
    info.driverOwner = stringProperty(endpoint, platform::kMIDIPropertyDriverOwner);
    int32_t id = 0;
    // A failed lookup leaves the ID at 0 rather than whatever the call may have written.
    if (platform::MIDIObjectGetIntegerProperty(endpoint, platform::kMIDIPropertyUniqueID, &id) != platform::noErr) id = 0;
    info.midiUniqueID = id;
    // The port is left empty, because only the endpoint is known here.
    info.midiEndpointRef = endpoint;
    return info;
}

size_t EndpointInfo::hashValue() const {
    size_t seed = 0;
    for (const auto* text : {&name, &displayName, &model, &manufacturer, &image, &driverOwner})
        combine(seed, std::hash<std::string>{}(*text));
    combine(seed, uint32_t(midiUniqueID));
    // The presence flag keeps an absent port apart from port 0: an absent port mixes in 0, while a
    // present one mixes in 1 and then its value.
    combine(seed, midiPortRef ? 1 : 0);
    if (midiPortRef) combine(seed, *midiPortRef);
    return seed;
}

bool EndpointInfo::operator==(const EndpointInfo& o) const {
    // The hashed fields themselves: two infos whose hashes collide are not thereby equal.
    return name == o.name && displayName == o.displayName && model == o.model && manufacturer == o.manufacturer &&
           image == o.image && driverOwner == o.driverOwner && midiUniqueID == o.midiUniqueID &&
           midiPortRef == o.midiPortRef;
}

std::string EndpointInfo::encode() const {
    platform::JSONSerialization::Object o{
        {"name", name},
        {"displayName", displayName},
        {"model", model},
        {"manufacturer", manufacturer},
        {"image", image},
        {"driverOwner", driverOwner},
        {"midiUniqueID", double(midiUniqueID)},
        {"midiEndpointRef", double(midiEndpointRef)},
    };
    // The key is written only when a port is set, and decode reads its absence as no port.
    if (midiPortRef) o["midiPortRef"] = double(*midiPortRef);
    return platform::JSONSerialization::data(o);
}

EndpointInfo EndpointInfo::decode(const std::string& json) {
    const auto document = platform::JSONSerialization::object(json);
    if (!document) throw DecodingError("EndpointInfo: not a JSON object");
    const auto& o = *document;
    const auto text = [&](const char* key) {
        const auto v = o.find(key);
        if (v == o.end()) throw DecodingError(std::string("EndpointInfo: key not found: ") + key);
        const auto* value = std::get_if<std::string>(&v->second);
        if (!value) throw DecodingError(std::string("EndpointInfo: not a string: ") + key);
        return *value;
    };
    const auto integer = [&](const char* key, int64_t low, int64_t high) {
        const auto v = o.find(key);
        if (v == o.end()) throw DecodingError(std::string("EndpointInfo: key not found: ") + key);
        const auto* value = std::get_if<double>(&v->second);
        const double d = value ? *value : 0.5;
        // The range first: converting a number past int64_t's to an integer is undefined.
        if (!value || !(d >= double(low) && d <= double(high)) || d != double(int64_t(d)))
            throw DecodingError(std::string("EndpointInfo: not an integer in range: ") + key);
        return int64_t(d);
    };
    EndpointInfo info;
    info.name = text("name");
    info.displayName = text("displayName");
    info.model = text("model");
    info.manufacturer = text("manufacturer");
    info.image = text("image");
    info.driverOwner = text("driverOwner");
    // An ID outside the signed 32-bit range is rejected rather than truncated.
    info.midiUniqueID = MIDIUniqueID(integer("midiUniqueID", INT32_MIN, INT32_MAX));
    info.midiEndpointRef = MIDIEndpointRef(integer("midiEndpointRef", 0, UINT32_MAX));
    // A port key that is present but invalid still throws; only a missing key leaves the port
    // empty.
    if (o.count("midiPortRef")) info.midiPortRef = MIDIPortRef(integer("midiPortRef", 0, UINT32_MAX));
    return info;
}

namespace {
std::vector<EndpointInfo> infosOf(const std::vector<MIDIEndpointRef>& endpoints) {
    std::vector<EndpointInfo> infos;
    for (auto endpoint : endpoints) infos.push_back(EndpointInfo::of(endpoint));
    return infos;
}
}  // namespace

std::vector<EndpointInfo> MIDI::sourceInfos() const {
    std::vector<EndpointInfo> infos;
    // Enumerates by index when called, so the list reflects the sources present at that moment.
    for (platform::ItemCount i = 0, n = platform::MIDIGetNumberOfSources(); i < n; ++i)
        infos.push_back(EndpointInfo::of(platform::MIDIGetSource(i)));
    return infos;
}

std::vector<EndpointInfo> MIDI::destinationInfos() const {
    std::vector<EndpointInfo> infos;
    for (platform::ItemCount i = 0, n = platform::MIDIGetNumberOfDestinations(); i < n; ++i)
        infos.push_back(EndpointInfo::of(platform::MIDIGetDestination(i)));
    return infos;
}

// Describes whatever virtualInputs() and virtualOutputs() return, in the same way as the system
// endpoints.
std::vector<EndpointInfo> MIDI::virtualInputInfos() const { return infosOf(virtualInputs()); }
std::vector<EndpointInfo> MIDI::virtualOutputInfos() const { return infosOf(virtualOutputs()); }

}  // namespace sonora
