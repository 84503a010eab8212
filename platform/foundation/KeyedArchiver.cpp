/*
 * Writes and reads keyed archives and keeps the process-wide class registry they use. Registration
 * stores each class's name, encoder and decoder by type_index, along with a name-to-type map for
 * reading, all under one mutex. archivedData looks up the exact type held in the std::any and has
 * its encoder fill a KeyedArchiver whose fields start with "$class"; those fields are written as
 * XML. unarchivedObject parses the data, strips "$class", finds the decoder by that name and calls
 * it. Both copy the registry entry and call it after the lock is released.
 */
#include "KeyedArchiver.h"

#include <map>
#include <mutex>

#include "PropertyList.h"

namespace foundation {

namespace {

struct ArchivedClass {
    std::string name;
    std::function<void(const std::any&, KeyedArchiver&)> encode;
    std::function<std::any(const KeyedUnarchiver&)> decode;
};

struct ClassRegistry {
    std::mutex mutex;
    std::map<std::type_index, ArchivedClass> byType;
    std::map<std::string, std::type_index> byName;
};

// A function-local static is built on first use, so registering from static initialisers in other
// files doesn't depend on initialisation order.
ClassRegistry& classRegistry() {
    static ClassRegistry instance;
    return instance;
}

}  // namespace

// The class name goes in first; a later encode under the key "$class" would overwrite it.
KeyedArchiver::KeyedArchiver(std::string className) { fields_[kClassKey] = PlistValue(std::move(className)); }

Data KeyedArchiver::encodedData() const {
    // Every value put in is a string or an encodable property-list value, so the
    // writer cannot refuse it.
    Result<std::string> xml = PropertyList::writeXML(PlistValue(fields_));
    // A write that is refused yields empty Data rather than an error.
    return xml.ok() ? Data::fromString(xml.value()) : Data();
}

void KeyedArchiver::registerClass(const std::string& className, std::type_index type, Encoder encoder,
                                  Decoder decoder) {
    ClassRegistry& r = classRegistry();
    std::lock_guard lock(r.mutex);
    // Registering a type or name again replaces the earlier entry. A type registered again under a
    // new name leaves its old name still mapping to it.
    r.byType.insert_or_assign(type, ArchivedClass{className, std::move(encoder), std::move(decoder)});
    r.byName.insert_or_assign(className, type);
}

std::optional<Data> KeyedArchiver::archivedData(const std::any& rootObject) {
    if (!rootObject.has_value()) return std::nullopt;
    ArchivedClass archived;
    {
        ClassRegistry& r = classRegistry();
        std::lock_guard lock(r.mutex);
        // Only the exact type held in the std::any matches.
        auto it = r.byType.find(std::type_index(rootObject.type()));
        if (it == r.byType.end()) return std::nullopt;
        // The entry is copied so that the encoder runs without the lock and may itself archive
        // values or register classes.
        archived = it->second;
    }
    KeyedArchiver archiver(archived.name);
    archived.encode(rootObject, archiver);
    return archiver.encodedData();
}

std::optional<KeyedUnarchiver> KeyedUnarchiver::forReadingFromData(const Data& data) {
    // The size limit is checked before any parsing.
    if (data.empty() || data.length() > kMaxArchiveBytes) return std::nullopt;
    Result<PlistValue> root = PropertyList::read(data.span());
    if (!root.ok()) return std::nullopt;
    const PlistValue::Dictionary* fields = root.value().asDictionary();
    if (!fields) return std::nullopt;
    auto name = fields->find(KeyedArchiver::kClassKey);
    if (name == fields->end() || !name->second.asString()) return std::nullopt;
    std::string className = *name->second.asString();
    // Decoders see this copy without "$class", so containsValueForKey("$class") is false for them.
    PlistValue::Dictionary rest = *fields;
    rest.erase(KeyedArchiver::kClassKey);
    return KeyedUnarchiver(std::move(className), std::move(rest));
}

std::any KeyedUnarchiver::unarchivedObject(const Data& data) {
    std::optional<KeyedUnarchiver> unarchiver = forReadingFromData(data);
    if (!unarchiver) return {};
    std::function<std::any(const KeyedUnarchiver&)> decode;
    {
        ClassRegistry& r = classRegistry();
        std::lock_guard lock(r.mutex);
        auto name = r.byName.find(unarchiver->className());
        if (name == r.byName.end()) return {};
        // at() finds the type, because each name in byName was inserted under the lock together
        // with its byType entry, and neither map is ever erased from.
        decode = r.byType.at(name->second).decode;
    }
    return decode(*unarchiver);
}

std::optional<int64_t> KeyedUnarchiver::decodeIntegerForKey(const std::string& key) const {
    auto it = fields_.find(key);
    // A real or a string under the key gives nullopt; it is not converted.
    if (it == fields_.end() || it->second.type() != PlistValue::Type::Integer) return std::nullopt;
    return it->second.asInteger();
}

PlistValue KeyedUnarchiver::decodeObjectForKey(const std::string& key) const {
    auto it = fields_.find(key);
    return it == fields_.end() ? PlistValue() : it->second;
}

}  // namespace foundation
