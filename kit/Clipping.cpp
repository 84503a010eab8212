/*
 * Gives a Clipping its store accessors and rebuilds its pasteboard items from a snapshot of its
 * fields and the files of its asset folder. The static overloads taking Contents do the work, and
 * the member versions first take contents() on the context's queue and then forward to them.
 * assetFiles turns the folder listing into item indices and types, which pick each file's item.
 * Image files also go out as file URLs to copies made by offeredFile, never to the asset file
 * itself.
 */
#include "kit/Clipping.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "kit/Asset.h"
#include "kit/List.h"
#include "kit/NSFileManagerExtras.h"
#include "kit/TLPasteboard.h"
#include "kit/TLPasteboardItem.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/TypeIdentifier.h"
#include "platform/foundation/UUID.h"

std::string Clipping::makeClippingID() { return kIDPrefix + foundation::UUID::random().string(); }

std::shared_ptr<List> Clipping::list() const { return std::dynamic_pointer_cast<List>(objectForKey("list")); }

void Clipping::setList(const std::shared_ptr<List>& list) { setObjectForKey("list", list); }

std::vector<std::shared_ptr<Asset>> Clipping::assets() const { return objectsForKeyAs<Asset>("assets"); }

void Clipping::addAssetsObject(const std::shared_ptr<Asset>& asset) { addObjectForKey("assets", asset); }
void Clipping::removeAssetsObject(const std::shared_ptr<Asset>& asset) { removeObjectForKey("assets", asset); }

namespace {

namespace fs = std::filesystem;

constexpr const char* kFinderNodeType = "com.apple.finder.node";

// One file of the asset folder, with the item index and type that parseAssetFileName read from its
// name.
struct AssetFile {
    fs::path path;
    int64_t index;
    std::string type;  // decoded from the file name
};

// The asset folder's files with the item index and type their names give, in
// listing order; files whose names say neither are not ours and are passed by.
std::vector<AssetFile> assetFiles(const std::optional<std::string>& clippingID) {
    std::vector<AssetFile> out;
    // When no folder URL comes back for the identifier, the result is empty and nothing is listed.
    auto folder = NSFileManagerExtras::URLForClippingAssetsWithID(clippingID);
    if (!folder) return out;
    std::error_code error;
    // The error_code overloads never throw: a failure on opening or while stepping ends the loop
    // and keeps the files gathered so far.
    for (fs::directory_iterator it(folder->filePath(), error), end; !error && it != end; it.increment(error)) {
        auto parsed = NSFileManagerExtras::parseAssetFileName(it->path().filename().string());
        if (parsed) out.push_back({it->path(), parsed->first, parsed->second});
    }
    return out;
}

// A name from outside (a link's last path component) as a file name in our
// own folder, or nothing when it cannot be one as it stands.
std::optional<std::string> plainFileName(const std::string& name) {
    // Rejecting "." and ".." and, below, any '/' keeps the name from reaching outside the offered
    // folder; a name over 255 bytes is rejected too.
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return std::nullopt;
    if (std::any_of(name.begin(), name.end(), [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20; }))
        return std::nullopt;
    return name;
}

// Keeps one entry per type: an existing type has its value replaced in place, so it keeps its
// first position; a new type is appended.
void setEntry(TLPasteboardDictionary& dictionary, const std::string& type, TLPasteboardValue value) {
    for (auto& entry : dictionary) {
        if (entry.first == type) {
            entry.second = std::move(value);
            return;
        }
    }
    dictionary.emplace_back(type, std::move(value));
}

bool hasEntry(const TLPasteboardDictionary& dictionary, const std::string& type) {
    return std::any_of(dictionary.begin(), dictionary.end(), [&](const auto& entry) { return entry.first == type; });
}

}  // namespace

Clipping::Contents Clipping::contents() const { return {clippingID(), text(), url(), image(), items()}; }

std::shared_ptr<TLPasteboardItem> Clipping::pasteboardItemAtIndex(int64_t index) const {
    return pasteboardItemAtIndex(contents(), index);
}

std::shared_ptr<TLPasteboardItem> Clipping::pasteboardItemAtIndex(const Contents& contents, int64_t index) {
    const std::optional<int64_t>& items = contents.items;
    // A stored count of 3 gives indices 0 to 2, while nil, 0 or a negative count gives the single
    // index 0.
    int64_t count = items.value_or(0) > 0 ? *items : 1;
    if (index < 0 || index >= count) return nullptr;
    const std::optional<std::string>& identifier = contents.clippingID;

    TLPasteboardDictionary dictionary;
    // Only item 0 carries the text and URL. When there is no text, the URL string becomes the
    // plain text, even if it fails to parse as a URL.
    if (index == 0) {
        const auto& text = contents.text;
        const auto& url = contents.url;
        if (text) setEntry(dictionary, foundation::kUTTypeUTF8PlainText, *text);
        if (url) {
            if (auto parsed = foundation::URL::parse(*url)) setEntry(dictionary, foundation::kUTTypeURL, *parsed);
            if (!hasEntry(dictionary, foundation::kUTTypeUTF8PlainText))
                setEntry(dictionary, foundation::kUTTypeUTF8PlainText, *url);
        }
    }
    // Files come only with a well-formed identifier, which names the copies' folder.
    for (const AssetFile& file : assetFiles(identifier)) {
        if (file.index != index) continue;
        auto data = foundation::Data::contentsOfFile(file.path);
        // An unreadable file adds nothing, not even its file URL.
        if (!data) continue;
        std::string fileExtension = foundation::TypeIdentifier::preferredFilenameExtension(file.type);
        // For a later item, e.g. index 2 with a png type, the copy is named "2.<id>.png", so
        // copies of different items cannot collide in the shared offered folder.
        if (index > 0 && TLPasteboardItem::isImageType(file.type)) {
            if (auto copy = offeredFile(*identifier, file.path,
                                        std::to_string(index) + "." + *identifier + "." + fileExtension)) {
                setEntry(dictionary, foundation::kUTTypeFileURL, *copy);
                setEntry(dictionary, kFinderNodeType, *copy);
            }
        } else if (index == 0 && contents.image && file.type == *contents.image) {
            std::optional<std::string> name;
            if (const auto& url = contents.url; url && !url->empty()) {
                // The URL's last path component names the copy only if plainFileName accepts it;
                // otherwise the name is "<id>.<ext>".
                if (auto parsed = foundation::URL::parse(*url)) name = plainFileName(parsed->lastPathComponent());
            }
            if (!name) name = *identifier + "." + fileExtension;
            if (auto copy = offeredFile(*identifier, file.path, *name))
                setEntry(dictionary, foundation::kUTTypeFileURL, *copy);
        }
        // A later file of the same index and type replaces the data an earlier one put here.
        setEntry(dictionary, file.type, std::move(data).value());
    }
    // Added to every item, as an empty string when the identifier is nil.
    setEntry(dictionary, TLPasteboard::kClippingMetadataType, identifier.value_or(""));
    return std::make_shared<TLPasteboardItem>(dictionary);
}

std::optional<foundation::URL> Clipping::offeredFile(const std::string& clippingID, const fs::path& asset,
                                                     const std::string& name) {
    auto folder = NSFileManagerExtras::URLForClippingAssetsWithID(clippingID);
    if (!folder) return std::nullopt;
    const fs::path offered = folder->filePath() / kOfferedFilesFolder;
    const fs::path target = offered / name;
    std::error_code error;
    // Asset files never change: a copy already there is the one made before.
    const bool copied = fs::is_regular_file(fs::symlink_status(target, error)) &&
                        fs::file_size(target, error) == fs::file_size(asset, error) && !error;
    if (!copied && foundation::Paths::createDirectory(offered)) {
        // The check above may have left an error set, which would otherwise remain after a copy
        // that succeeds.
        error.clear();
        // overwrite_existing replaces a file of another size left at the target.
        fs::copy_file(asset, target, fs::copy_options::overwrite_existing, error);
    }
    return foundation::URL::fileURL(target);
}

std::vector<std::shared_ptr<TLPasteboardItem>> Clipping::pasteboardItems() const {
    // Uses the same count rule as pasteboardItemAtIndex, so every index in this loop is in range.
    int64_t count = items().value_or(0) > 0 ? *items() : 1;
    std::vector<std::shared_ptr<TLPasteboardItem>> out;
    for (int64_t i = 0; i < count; ++i) out.push_back(pasteboardItemAtIndex(i));
    return out;
}

int64_t Clipping::numberOfImages() const { return numberOfImages(contents()); }

std::optional<foundation::URL> Clipping::URLForImageAssetAtIndex(int64_t index) const {
    return URLForImageAssetAtIndex(contents(), index);
}

// Counts image files across all item indices, so one item with two image files counts twice.
int64_t Clipping::numberOfImages(const Contents& contents) {
    auto files = assetFiles(contents.clippingID);
    return std::count_if(files.begin(), files.end(),
                         [](const AssetFile& f) { return TLPasteboardItem::isImageType(f.type); });
}

std::optional<foundation::URL> Clipping::URLForImageAssetAtIndex(const Contents& contents, int64_t index) {
    // directory_iterator order is unspecified, so with two image files for one index, which one is
    // returned depends on the listing.
    for (const AssetFile& file : assetFiles(contents.clippingID)) {
        if (file.index == index && TLPasteboardItem::isImageType(file.type)) return foundation::URL::fileURL(file.path);
    }
    return std::nullopt;
}
