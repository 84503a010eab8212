/*
 * Downloads the settings document as a file through the network client, checks that it is a JSON
 * object within the size limit, and copies its bytes to the settings file. main() starts the
 * download, and downloadFinished() runs when it ends. Every outcome, with success as null, is
 * funnelled into finishWithError(). That records the error, tells the delegate, then finishes the
 * operation.
 */
#include "sdk/beacon/BCNDownloadAndSaveSettingsOperation.h"

#include <system_error>

#include "platform/foundation/Data.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/URL.h"
#include "sdk/beacon/BCNApplication.h"
#include "sdk/beacon/BCNHost.h"
#include "sdk/beacon/Beacon.h"

BCNDownloadAndSaveSettingsOperation::BCNDownloadAndSaveSettingsOperation(
    std::string APIKey, std::weak_ptr<BCNDownloadAndSaveSettingsOperationDelegate> delegate, std::string settingsURL,
    std::filesystem::path settingsDirectoryPath, std::filesystem::path settingsFilePath, std::string installIdentifier,
    std::optional<std::string> advertisingToken, std::weak_ptr<BCNNetworkClient> networkClient,
    std::shared_ptr<foundation::Bundle> bundle)
    : BCNNetworkOperation(std::move(APIKey)), delegate_(std::move(delegate)), settingsURL_(std::move(settingsURL)),
      settingsDirectoryPath_(std::move(settingsDirectoryPath)), settingsFilePath_(std::move(settingsFilePath)),
      installIdentifier_(std::move(installIdentifier)), networkClient_(std::move(networkClient)) {
    // The advertising token is kept only when the bundle allows device identifiers. Otherwise it
    // is dropped, and the request below never sends it.
    if (BCNApplicationCanReportDeviceIdentifiers(bundle)) {
        advertisingToken_ = std::move(advertisingToken);
    } else if (Beacon::sharedSDK()->debug()) {
        foundation::systemLog("[Beacon] Suppressing device identifier reporting");
    }
}

std::optional<foundation::Error> BCNDownloadAndSaveSettingsOperation::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

net::URLRequest BCNDownloadAndSaveSettingsOperation::settingsRequest() const {
    net::URLRequest request = mutableRequestWithDefaultHTTPHeadersForURL(settingsURL_, timeout_);
    request.setHTTPMethod("GET");
    request.setValue("Accept", "application/json");
    request.setValue("X-Blackbox-Installation-ID", installIdentifier_);
    // A host that names no model sends no model header rather than an empty one.
    if (auto model = BCNHostGetModel()) request.setValue("X-Blackbox-Device-Model", *model);
    if (auto build = BCNHostGetOSBuildVersion()) request.setValue("X-Blackbox-OS-Build-Version", *build);
    request.setValue("X-Blackbox-OS-Display-Version", BCNHostGetOSDisplayVersion());
    request.setValue("X-Blackbox-API-Client-Version", Beacon::kSDKDisplayVersion);
    // An empty token is treated as none.
    if (advertisingToken_ && !advertisingToken_->empty())
        request.setValue("X-Blackbox-Advertising-Token", *advertisingToken_);
    // With an https settings URL the request is limited to https. Any other or unparsable URL gets
    // no scheme restriction here.
    if (auto url = foundation::URL::parse(settingsURL_); url && url->scheme() == "https")
        request.setAllowedSchemes({"https"});
    request.setMaxBodyBytes(kMaxDocumentBytes);
    return request;
}

void BCNDownloadAndSaveSettingsOperation::main() {
    auto client = networkClient_.lock();
    if (!client) {
        finishWithError(foundation::Error(kErrorDomain, 1, "The network client is gone"));
        return;
    }
    // The callback holds this shared pointer, so the operation stays alive until the download ends
    // even if nothing else keeps it.
    auto self = std::static_pointer_cast<BCNDownloadAndSaveSettingsOperation>(shared_from_this());
    client->startDownloadTaskWithRequest(
        settingsRequest(), 1,
        [self](const std::optional<std::filesystem::path>& location, const std::optional<net::HTTPURLResponse>&,
               const std::optional<foundation::Error>& error) { self->downloadFinished(location, error); });
}

void BCNDownloadAndSaveSettingsOperation::downloadFinished(const std::optional<std::filesystem::path>& location,
                                                           const std::optional<foundation::Error>& error) {
    if (error) {
        finishWithError(error);
        return;
    }
    // A download with no error but no file is reported as code 2 rather than treated as success.
    if (!location) {
        finishWithError(foundation::Error(kErrorDomain, 2, "The download left no file"));
        return;
    }
    finishWithError(saveDocument(*location));
}

std::optional<foundation::Error>
BCNDownloadAndSaveSettingsOperation::saveDocument(const std::filesystem::path& location) {
    // The downloaded file is deleted once the handler returns: read it now.
    auto bytes = foundation::Data::contentsOfFile(location, kMaxDocumentBytes + 1);
    if (!bytes.ok()) return bytes.error();
    if (bytes.value().length() > kMaxDocumentBytes)
        return foundation::Error(kErrorDomain, 3, "The settings document is larger than 16 MiB");
    // A document that the next read would throw away must not replace the last good one.
    auto document = foundation::JSON::read(bytes.value().toString());
    if (!document.ok()) return document.error();
    // Valid JSON that is an array or a scalar is refused too, as code 4.
    if (!document.value().asDictionary())
        return foundation::Error(kErrorDomain, 4, "The settings document is not a JSON object");

    (void)foundation::Paths::createDirectory(settingsDirectoryPath_, 0700);
    // The bytes are written exactly as downloaded, not re-encoded. A failed folder creation above
    // shows up here as the write's error.
    auto written = bytes.value().writeToFile(settingsFilePath_, 0600);
    if (!written.ok()) {
        foundation::systemLog(
            foundation::format("[Beacon] Unable to complete settings download %@", written.error().description()));
        return written.error();
    }
    return std::nullopt;
}

void BCNDownloadAndSaveSettingsOperation::finishWithError(std::optional<foundation::Error> error) {
    {
        std::lock_guard lock(mutex_);
        // The error is stored before the delegate is told, so a delegate that calls error() sees
        // this outcome; finish() comes last.
        error_ = error;
    }
    if (auto delegate = delegate_.lock()) delegate->operationDidDownloadAndSaveSettingsWithError(*this, error);
    finish();
}
