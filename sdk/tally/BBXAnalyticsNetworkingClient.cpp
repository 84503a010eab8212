/*
 * Builds one multipart POST request that carries a set of log files, and hands it to a network
 * client to send. requestForLogFilesAtURLs sets the headers, then streams each file into the body
 * as one part. The first unreadable file, or a body that was not written whole, turns the call
 * into an error. transmitLogFilesAtURLs builds that request. It either reports the build error at
 * once or starts a retried data task, and passes only that task's optional error to the caller's
 * completion.
 */
#include "sdk/tally/BBXAnalyticsNetworkingClient.h"

#include <cerrno>

#include "platform/foundation/Data.h"
#include "sdk/beacon/BCNDeveloperToken.h"
#include "sdk/beacon/BCNMultipartMimeStreamEncoder.h"
#include "sdk/beacon/BCNNetworkClient.h"
#include "sdk/beacon/BCNNetworkOperation.h"
#include "sdk/tally/BBXEventLogFile.h"
#include "sdk/tally/Tally.h"

// The client is made once for each object and reused by every transmit; nullptr is the single
// argument passed to create.
BBXAnalyticsNetworkingClient::BBXAnalyticsNetworkingClient() : networkClient_(BCNNetworkClient::create(nullptr)) {}

BBXAnalyticsNetworkingClient::~BBXAnalyticsNetworkingClient() {
    // Guarded in case create left the pointer empty; the client gets invalidateAndCancel before it
    // is released along with this object.
    if (networkClient_) networkClient_->invalidateAndCancel();
}

foundation::Result<net::URLRequest>
BBXAnalyticsNetworkingClient::requestForLogFilesAtURLs(const std::vector<std::filesystem::path>& files,
                                                       const std::string& url,
                                                       const std::optional<std::string>& apiKey) const {
    // Every request built here shares timeout_ and kMaxResponseBytes from this object.
    net::URLRequest request(url, timeout_);
    request.setHTTPMethod("POST");
    // The local cache data is ignored, so the request is not answered from a cache.
    request.setCachePolicy(BCNNetworkOperation::kReloadIgnoringLocalCacheData);
    request.setMaxBodyBytes(kMaxResponseBytes);
    request.setValue("User-Agent", std::string("Tally Mac SDK/") + Tally::kKitDisplayVersion);
    request.setValue("X-BLACKBOX-DEVELOPER-TOKEN", BCNDeveloperToken);
    request.setValue("X-BLACKBOX-API-CLIENT-TYPE", "Tally Mac SDK");
    request.setValue("X-BLACKBOX-API-CLIENT-VERSION", Tally::kKitBuildVersion);
    request.setValue("X-BLACKBOX-API-CLIENT-DISPLAY-VERSION", Tally::kKitDisplayVersion);
    request.setValue("X-BLACKBOX-API-CLIENT-BUILD-VERSION", Tally::kKitBuildVersion);
    // The API key header is added only when a key is given.
    if (apiKey) request.setValue("X-BLACKBOX-API-KEY", *apiKey);

    std::optional<foundation::Error> unreadable;
    // populateRequest runs the callback to fill the body and returns whether the body was written
    // whole. A file read error cannot be returned through the callback, so it is kept in
    // unreadable.
    bool whole = BCNMultipartMimeStreamEncoder::populateRequest(request, [&](BCNMultipartMimeStreamEncoder& encoder) {
        for (const auto& file : files) {
            // After the first failure the remaining files are skipped, so the reported error is
            // that of the first unreadable file in order.
            if (unreadable) return;
            // One file in memory at a time beside the body.
            auto data = foundation::Data::contentsOfFile(file);
            if (!data.ok()) {
                unreadable = data.error();
                return;
            }
            std::string name = file.filename().string();
            // The bare file name is used both as the part name and as its filename, so two files
            // with the same name in different folders give parts with equal names.
            encoder.addFileData(data.value(), name, std::string(kPartContentType), name);
        }
    });
    // A read failure is reported ahead of an incomplete body.
    if (unreadable) return *unreadable;
    if (!whole)
        return foundation::Error(BBXEventLogFile::kPOSIXErrorDomain, EIO, "The upload body could not be written whole");
    return request;
}

void BBXAnalyticsNetworkingClient::transmitLogFilesAtURLs(const std::vector<std::filesystem::path>& files,
                                                          const std::string& url,
                                                          const std::optional<std::string>& apiKey,
                                                          Completion completion) {
    auto request = requestForLogFilesAtURLs(files, url, apiKey);
    // A request that could not be built never reaches the network; the completion runs at once, on
    // the calling thread.
    if (!request.ok()) {
        completion(request.error());
        return;
    }
    // The response data and the HTTP response are dropped, so the completion sees only the
    // optional error. kRetryLimit goes to the client along with the request.
    networkClient_->startDataTaskWithRequest(
        request.value(), kRetryLimit,
        [completion = std::move(completion)](const std::optional<foundation::Data>&,
                                             const std::optional<net::HTTPURLResponse>&,
                                             const std::optional<foundation::Error>& error) { completion(error); });
}
