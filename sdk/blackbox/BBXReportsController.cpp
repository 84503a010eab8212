/*
 * Carries a crash report from its folder to the server. prepareAndSubmitReport can first move the
 * report into the processing area and symbolicate it there. It then packages the report, deletes
 * the unpackaged folder and uploads the package. Uploading builds a POST to the reports endpoint
 * with a multipart content type and length, and hands it to the network client. When the client
 * reports back, reportUploadAtPath deletes the package on success and tells the delegate.
 * Settings, API key and bundle id are asked of the delegate on each call, with defaults when it is
 * gone.
 */
#include "sdk/blackbox/BBXReportsController.h"

#include <filesystem>

#include "platform/foundation/Format.h"
#include "platform/foundation/SystemLog.h"
#include "sdk/beacon/BCNLocaleIdentifier.h"
#include "sdk/beacon/BCNMultipartMimeStreamEncoder.h"
#include "sdk/beacon/BCNURLBuilder.h"
#include "sdk/beacon/Beacon.h"
#include "sdk/blackbox/BBXApplication.h"
#include "sdk/blackbox/BBXFileManager.h"
#include "sdk/blackbox/BBXInternalReport.h"
#include "sdk/blackbox/BBXNetworkClient.h"
#include "sdk/blackbox/BBXPackageReportOperation.h"
#include "sdk/blackbox/BBXProcessReportOperation.h"
#include "sdk/blackbox/BBXRequestHeaders.h"
#include "sdk/blackbox/BBXReportsControllerDelegate.h"
#include "sdk/blackbox/BBXSettings.h"
#include "sdk/blackbox/BBXSymbolResolver.h"

namespace {

// The shared SDK's debug flag is read anew on every debugLog call.
bool debugging() { return Beacon::sharedSDK()->debug(); }

void debugLog(const std::string& line) {
    if (debugging()) foundation::systemLog(line);
}

}  // namespace

BBXReportsController::BBXReportsController(std::shared_ptr<dispatch::OperationQueue> queue,
                                           std::weak_ptr<BBXReportsControllerDelegate> delegate,
                                           std::shared_ptr<BBXNetworkClient> client,
                                           std::shared_ptr<BBXFileManager> fileManager)
    : operationQueue_(std::move(queue)), delegate_(std::move(delegate)), networkClient_(std::move(client)),
      fileManager_(std::move(fileManager)) {}

bool BBXReportsController::prepareAndSubmitReport(const std::shared_ptr<BBXInternalReport>& report, bool asUrgent,
                                                  bool withProcessing) {
    bool submitted = false;
    // submitted is captured by reference and set only after a successful packaging. It stays false
    // on each early return.
    BBXApplicationRunInActivity(kActivityOptions, kActivityReason, [&] {
        if (!report || !fileManager_) return;
        if (withProcessing) {
            std::string processing = fileManager_->processingPath();
            if (!fileManager_->moveItemAtPath(report->path(), processing)) {
                foundation::systemLog("[Blackbox:Crash:Reports] Unable to move report for processing");
                return;
            }
            // The move puts the folder inside processing, so the report's path is rebuilt from
            // there. For example, processing "/p" and directory "r1" give "/p/r1", which
            // symbolication and packaging then use.
            report->setPath(processing + "/" + report->directoryName());
            BBXProcessReportOperation symbolication(report, std::make_shared<BBXSymbolResolver>());
            symbolication.start();
        }
        if (!packagingEnabled()) {
            foundation::systemLog("[Blackbox:Crash:Reports] Report packaging disabled");
            return;
        }
        auto packaging = std::make_shared<BBXPackageReportOperation>(report, fileManager_);
        packaging->start();
        // A package operation with no final path means packaging failed. The report folder is left
        // where it is and nothing is uploaded.
        if (!packaging->finalPath()) {
            foundation::systemLog("[Blackbox:Crash:Reports] Unable to package report");
            return;
        }
        // A failure to remove the unpackaged folder is only logged, and the upload still goes
        // ahead from the separate package file.
        if (!fileManager_->removeItemAtPath(report->path()))
            foundation::systemLog("[Blackbox:Crash:Reports] Unable to remove a processing item");
        debugLog(foundation::format("[Blackbox:Crash:Reports] Packaged id %@ for submission", report->identifier()));
        submitted = uploadPackagedReportAtPath(*packaging->finalPath(), asUrgent);
    });
    return submitted;
}

bool BBXReportsController::uploadPackagedReportAtPath(const std::string& path, bool asUrgent) {
    if (!submissionEnabled()) {
        foundation::systemLog("[Blackbox:Crash:Reports] Submission disabled");
        return false;
    }
    debugLog(foundation::format("[Blackbox:Crash:Reports] Submitting report%@", asUrgent ? " as urgent" : ""));
    return submitPackageMultipartMimeAtPath(path, asUrgent);
}

bool BBXReportsController::submitPackageMultipartMimeAtPath(const std::string& path, bool synchronously) {
    foundation::systemLog(
        foundation::format("[Blackbox:Crash:Reports] Submitting %@ %@", synchronously ? "sync" : "async", path));
    auto size = fileManager_ ? fileManager_->fileSizeAtPath(path) : std::nullopt;
    // A missing or zero-byte package is treated as already submitted and skipped.
    if (!size || *size == 0) {
        debugLog("[Blackbox:Crash:Reports] Already-submitted report being ignored");
        return false;
    }
    // The synchronously flag picks the timeout here and is also passed to the client as the upload
    // mode.
    net::URLRequest request = mutableRequestWithURL(reportURL(), timeoutForUpload(synchronously));
    if (!fillInRequest(request, path)) return false;
    networkClient_->startUploadRequest(request, path, synchronously);
    return true;
}

void BBXReportsController::reportUploadAtPath(const std::string& path, const std::optional<foundation::Error>& error) {
    debugLog(foundation::format("[Blackbox:Crash:Reports] completed submission of %@", path));
    // The package is removed only when there is no error, so a failed upload stays on disk. The
    // delegate is told in both cases.
    if (!error && !cleanUpSubmittedReportAtPath(path))
        foundation::systemLog("[Blackbox:Crash:Reports] Unable to remove packaged submission");
    if (auto owner = delegate()) owner->reportsControllerDidCompletePackageSubmission(*this, path, error);
}

bool BBXReportsController::cleanUpSubmittedReportAtPath(const std::string& path) {
    return fileManager_ && fileManager_->removeItemAtPath(path);
}

std::string BBXReportsController::reportURL() {
    auto settings = this->settings();
    // Components are appended in order after the reports endpoint, ending in /reports. Missing
    // settings give an empty base, and a missing bundle id appends an empty string.
    auto builder = BCNURLBuilder::URLWithBase(settings ? settings->reportsEndpoint() : std::string());
    builder.appendComponent("/sdk-api/v1/platforms/");
    builder.appendComponent("mac");
    builder.appendComponent("/apps/");
    builder.appendComponent(appBundleIdentifier().value_or(""));
    builder.appendComponent("/reports");
    return builder.URLString();
}

net::URLRequest BBXReportsController::mutableRequestWithURL(const std::string& url, double timeout) {
    net::URLRequest request(url, timeout);
    request.setCachePolicy(1);  // reload, ignoring local cache data
    request.setHTTPMethod("POST");
    BBXSetRequestHeaders(request, APIKey().value_or(""));
    return request;
}

bool BBXReportsController::fillInRequest(net::URLRequest& request, const std::string& path) {
    // The boundary is the package's file name without its extension, so /x/abc.mime uses "abc".
    // The header matches the body only if the package was encoded with that same boundary.
    std::string boundary = std::filesystem::path(path).stem().string();
    request.setValue("Content-Type", BCNMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(boundary));
    auto size = fileManager_ ? fileManager_->fileSizeAtPath(path) : std::nullopt;
    if (!size) {
        foundation::systemLog("[Blackbox:Crash:Reports] Could not determine size of multipart mime file");
        return false;
    }
    // Content-Length is the package file's size in bytes.
    request.setValue("Content-Length", std::to_string(*size));
    return true;
}

double BBXReportsController::timeoutForUpload(bool synchronously) const {
    // Urgent uploads keep the normal timeout when the client supports background requests. Only
    // urgent uploads without background support get kUrgentTimeoutWithoutBackgroundRequests.
    if (!synchronously) return kTimeout;
    bool background = networkClient_ && networkClient_->supportsBackgroundRequests();
    return background ? kTimeout : kUrgentTimeoutWithoutBackgroundRequests;
}

bool BBXReportsController::packagingEnabled() {
    auto settings = this->settings();
    // With no delegate or no settings, packaging and submission both default to enabled.
    return settings ? settings->shouldPackageReports() : true;
}

bool BBXReportsController::submissionEnabled() {
    auto settings = this->settings();
    return settings ? settings->shouldSubmitReports() : true;
}

std::string BBXReportsController::localeIdentifier() const { return BCNLocaleIdentifier(); }

std::optional<std::string> BBXReportsController::APIKey() {
    auto owner = delegate();
    return owner ? owner->APIKeyForReportsController(*this) : std::nullopt;
}

std::optional<std::string> BBXReportsController::appBundleIdentifier() {
    auto owner = delegate();
    return owner ? owner->bundleIdentifierForReportsController(*this) : std::nullopt;
}

std::shared_ptr<BBXSettings> BBXReportsController::settings() {
    // Each lookup asks the delegate anew, so changed settings apply on the next call. With no
    // delegate the result is null.
    auto owner = delegate();
    return owner ? owner->settingsForReportsController(*this) : nullptr;
}
