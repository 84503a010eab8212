/*
 * Runs crash reporting for one launch and handles the reports left by earlier launches.
 * startWithProfilingMark checks the bundle identifier and settings, prepares the folders, and uses
 * a launch-marker file to detect a launch that never reached its first main-queue turn. It then
 * creates this launch's report and hands the capture core its settings through
 * BBXContextInitialize. Earlier reports pass through the delegate, an optional permission alert,
 * and packaging and upload by a lazily created BBXReportsController. Most file and submission work
 * runs on a dedicated operation queue that holds the controller through shared_from_this, and
 * Environment hooks can replace the alert, packaging, upload and session reconnection.
 */
#include "sdk/blackbox/BBXCrashReportingController.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <mutex>

#include "platform/desktop/Alert.h"
#include "platform/desktop/ApplicationLifecycle.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/PlistValue.h"
#include "platform/foundation/SystemLog.h"
#include "sdk/beacon/BCNApplication.h"
#include "sdk/beacon/Beacon.h"
#include "sdk/blackbox/BBXApplication.h"
#include "sdk/blackbox/BBXContext.h"
#include "sdk/blackbox/BBXCrashReportingControllerDelegate.h"
#include "sdk/blackbox/BBXException.h"
#include "sdk/blackbox/BBXFileManager.h"
#include "sdk/blackbox/BBXHandler.h"
#include "sdk/blackbox/BBXInternalReport.h"
#include "sdk/blackbox/BBXMachException.h"
#include "sdk/blackbox/BBXNetworkClient.h"
#include "sdk/blackbox/BBXReportsController.h"
#include "sdk/blackbox/BBXSDKLog.h"
#include "sdk/blackbox/BBXSettings.h"
#include "sdk/blackbox/BBXSignal.h"
#include "sdk/blackbox/BBXUserLogging.h"
#include "sdk/blackbox/BBXUtilities.h"

namespace {

using foundation::PlistValue;

// The flag is read on every call, so a later change takes effect.
bool debug() { return Beacon::sharedSDK()->debug(); }

void debugLog(const std::string& line) {
    if (debug()) foundation::systemLog(line);
}

// The text form of a number of milliseconds, as the internal keys hold it.
PlistValue millisecondsText(double milliseconds) {
    // The number goes through PlistValue's string form, and when no string form exists the result
    // falls back to "0".
    return PlistValue(PlistValue(milliseconds).stringValue().value_or("0"));
}

// This is a plain function pointer for BBXHandlerSetCrashCallback. delegate is the controller that
// startCrashReporter passed as data.delegate, or null when no callback was asked for.
void crashCallback(void* delegate) {
    if (delegate) static_cast<BBXCrashReportingController*>(delegate)->deliverCrashDelegateCallback();
}

}  // namespace

std::shared_ptr<BBXCrashReportingController>
BBXCrashReportingController::create(std::shared_ptr<BBXFileManager> fileManager,
                                    BBXCrashReportingControllerDelegate* delegate, Environment environment) {
    // The controller is owned by a shared_ptr first, because weak_from_this yields nothing until
    // the object is owned, so the network client can only be made afterwards.
    auto controller = std::shared_ptr<BBXCrashReportingController>(
        new BBXCrashReportingController(std::move(fileManager), delegate, std::move(environment)));
    // The upload client hears of the controller through a weak reference.
    controller->networkClient_ =
        BBXNetworkClient::create(controller->operationQueue_, controller->fileManager_, controller->weak_from_this());
    return controller;
}

BBXCrashReportingController::BBXCrashReportingController(std::shared_ptr<BBXFileManager> fileManager,
                                                         BBXCrashReportingControllerDelegate* delegate,
                                                         Environment environment)
    : fileManager_(std::move(fileManager)), delegate_(delegate), environment_(std::move(environment)),
      operationQueue_(dispatch::OperationQueue::create(kWorkQueueName, 1)) {}

BBXCrashReportingController::~BBXCrashReportingController() = default;

std::shared_ptr<BBXSettings> BBXCrashReportingController::settings() {
    std::lock_guard lock(mutex_);
    // The delegate is asked only while nothing is cached. When there is no delegate or it returns
    // null, a default BBXSettings built from null stands in, so the result is never null.
    if (!settings_ && delegate_) settings_ = delegate_->settingsForCrashReportingController(*this);
    if (!settings_) settings_ = std::make_shared<BBXSettings>(nullptr);
    return settings_;
}

std::shared_ptr<BBXInternalReport> BBXCrashReportingController::currentReport() const {
    std::lock_guard lock(mutex_);
    return currentReport_;
}

void BBXCrashReportingController::addOperation(std::function<void(BBXCrashReportingController&)> block) {
    // Each operation captures a strong owner, so the controller lives until its queued work has
    // run.
    operationQueue_->addOperation([self = shared_from_this(), block = std::move(block)] { block(*self); });
}

// MARK: - Start

bool BBXCrashReportingController::startWithProfilingMark(uint64_t mark, const std::optional<std::string>& betaToken) {
    // The mark is kept for both elapsed-time keys, the start-time key below and the first-run-loop
    // key in crashReportingSetupCompleted.
    profilingMark_ = mark;
    if (!checkPreconditions()) return false;
    if (!settings()->crashReportingEnabled()) {
        foundation::systemLog("[Blackbox:Crash] Reporting is disabled");
        // Disabling reporting also clears every report folder.
        fileManager_->removeContentsOfAllPaths();
        return false;
    }
    // The removal of an older layout's tree runs here, before the stages are
    // made: queued, it could run after this launch's folder exists and take
    // it away with the tree.
    fileManager_->removeLegacyDirectories();
    // If preparation fails, start stops before any marker or report is made.
    if (!fileManager_->prepareForNewLaunch()) return false;

    // This check must come before setupCurrentReport, which creates the marker again; checking
    // afterwards would always find a marker.
    bool urgent = checkForAndCreateLaunchMarker();
    // The list is taken before this launch's folder exists, so this launch's own report is never
    // treated as an earlier one.
    std::vector<std::string> earlierReports = fileManager_->activePathContents();
    if (!setupCurrentReport()) foundation::systemLog("[Blackbox:Crash] Unable to setup a new report");
    if (!startCrashReporter(betaToken)) foundation::systemLog("[Blackbox:Crash] Unable to start crash reporter");
    processExistingReportPaths(earlierReports, urgent);
    handleContentsInOtherReportingDirectories();
    BBXUserLoggingRecordInternalKeyValue(std::string(kKitStartTimeKey),
                                         millisecondsText(BBXProfilingElapsedMilliseconds(profilingMark_)));
    // The result is true whenever a report folder was set up, even if the crash reporter itself
    // failed to start.
    return currentReport() != nullptr;
}

bool BBXCrashReportingController::checkPreconditions() {
    auto identifier = BCNApplicationGetEscapedBundleIdentifier();
    // A missing or empty escaped bundle identifier stops start.
    if (identifier && !identifier->empty()) return true;
    foundation::systemLog("[Blackbox] An application must have a valid bundle idenifier in its Info.plist");
    return false;
}

std::string BBXCrashReportingController::launchFailureMarkerPath() const {
    return fileManager_->structurePath() + "/launchmarker";
}

bool BBXCrashReportingController::launchFailureMarkerPresent() const {
    std::error_code error;
    return std::filesystem::exists(launchFailureMarkerPath(), error);
}

bool BBXCrashReportingController::createLaunchFailureMarker() const {
    // This creates or truncates an empty file, and only its existence carries meaning.
    int fd = ::open(launchFailureMarkerPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool BBXCrashReportingController::removeLaunchFailureMarker() const {
    return ::unlink(launchFailureMarkerPath().c_str()) == 0;
}

bool BBXCrashReportingController::checkForAndCreateLaunchMarker() {
    // True means the previous launch left its marker, which happens when it never reached the
    // main-queue turn in crashReportingSetupCompleted that removes it.
    if (launchFailureMarkerPresent()) {
        debugLog("[Blackbox:Crash] Last launch failed");
        return true;
    }
    createLaunchFailureMarker();
    return false;
}

bool BBXCrashReportingController::setupCurrentReport() {
    // This makes sure the marker exists whichever branch the check took, and the result is
    // ignored.
    createLaunchFailureMarker();
    std::string identifier = Beacon::sharedSDK()->executionIdentifier();
    std::optional<std::string> path = fileManager_->setupNewPathForExecutionIdentifier(identifier);
    // path may be nullopt, and a null report leaves currentReport_ null, which later makes
    // startCrashReporter return false.
    auto report = BBXInternalReport::reportWithPathExecutionIdentifier(path, identifier);
    std::lock_guard lock(mutex_);
    currentReport_ = report;
    return report != nullptr;
}

uint32_t BBXCrashReportingController::machExceptionMask() {
    // The state reaches the captureless lambda through void*, because a captureless lambda
    // converts to a plain function pointer. Each signal the delegate insists on adds its Mach
    // exception bits, so with no delegate the mask is 0.
    struct Walk {
        BBXCrashReportingController* controller;
        uint32_t mask = 0;
    } walk{this};
    BBXSignalEnumerate(
        [](int, int signal, void* data) {
            auto* walk = static_cast<Walk*>(data);
            if (walk->controller->delegate_ &&
                walk->controller->delegate_->reportingControllerEnsureDeliveryOfUnixSignal(*walk->controller, signal))
                walk->mask |= BBXSignalMachExceptionMask(signal);
        },
        &walk);
    return walk.mask;
}

bool BBXCrashReportingController::startCrashReporter(const std::optional<std::string>& betaToken) {
    auto settings = this->settings();
    auto report = currentReport();
    // Without a report folder there is nowhere to record to: the capture
    // core, given no folder, would write its files relative to the working
    // directory.
    if (!report) return false;
    // These values are kept in members because data holds only c_str pointers into them, and those
    // pointers must stay valid through BBXContextInitialize, which copies them.
    apiKey_ = delegate_ ? delegate_->APIKeyForCrashReportingController(*this).value_or("") : "";
    reportPath_ = report->path();
    sessionID_ = report->identifier();
    installID_ = delegate_ ? delegate_->installIDForCrashReportingController(*this).value_or("") : "";
    betaToken_ = betaToken.value_or("");

    BBXContextInitData data;
    data.apiKey = apiKey_.c_str();
    data.crashObserver = nullptr;
    data.firstInstall = delegate_ && delegate_->isFirstInstallForCrashReportingController(*this);
    bool callback = delegate_ && delegate_->shouldInstallCrashCallback();
    data.delegate = callback ? this : nullptr;
    data.customBundleID = nullptr;
    data.reportPath = reportPath_.c_str();
    data.sessionID = sessionID_.c_str();
    data.installID = installID_.c_str();
    // A missing token is passed as null rather than as a pointer to the empty betaToken_, so the
    // core sees "none".
    data.betaToken = betaToken ? betaToken_.c_str() : nullptr;
    data.machExceptionMask = machExceptionMask();
    data.errorReportingEnabled = settings->errorReportingEnabled();
    data.customExceptionsEnabled = settings->customExceptionsEnabled();
    data.maxCustomExceptions = settings->maxCustomExceptions();
    data.errorLogBufferSize = settings->errorLogBufferSize();
    data.logBufferSize = settings->logBufferSize();
    data.maxCustomKeys = settings->maxCustomKeys();

    // The callback is set before BBXContextInitialize installs the handlers, so a crash right
    // after installation already finds it, or its absence, in place.
    BBXHandlerSetCrashCallback(callback ? crashCallback : nullptr);
    // This returns after at most the 5 s wait, and set-up may still be finishing in the
    // background.
    BBXContextInitialize(&data);
    setupStateNotifications();
    crashReportingSetupCompleted();
    return true;
}

void BBXCrashReportingController::setupStateNotifications() {
    // The launch starts recorded as foreground, and the observers below then record booleans on
    // each activation change.
    BBXUserLoggingRecordInternalKeyValue(std::string(kInBackgroundKey), PlistValue(std::string("0")));
    // The application's activation as the desktop layer posts it: active
    // again, and the last of its windows no longer active. Observed once for
    // the process, as the record it writes is the process's: a controller
    // started again must not write each notice twice.
    static std::once_flag observing;
    std::call_once(observing, [] {
        auto& center = foundation::NotificationCenter::defaultCenter();
        center.addObserver(desktop::ApplicationLifecycle::kDidBecomeActive, nullptr,
                           [](const foundation::Notification&) {
                               BBXUserLoggingRecordInternalKeyValue(std::string(kInBackgroundKey), PlistValue(false));
                           });
        center.addObserver(desktop::ApplicationLifecycle::kWillResignActive, nullptr,
                           [](const foundation::Notification&) {
                               BBXUserLoggingRecordInternalKeyValue(std::string(kInBackgroundKey), PlistValue(true));
                           });
    });
}

void BBXCrashReportingController::crashReportingSetupCompleted() {
    std::weak_ptr<BBXCrashReportingController> weak = weak_from_this();
    // After kSetupWarningDelay the two capture-core warnings run even if the controller is gone;
    // only the prompt check needs the controller.
    dispatch::after(kSetupWarningDelay, dispatch::Queue::main(), [weak] {
        BBXExceptionWarnAboutSetup();
        BBXSignalWarnAboutForeignHandlers();
        if (auto self = weak.lock()) self->checkForUserPromptSetting();
    });
    // The next turn of the main queue: this launch got that far.
    uint64_t mark = profilingMark_;
    // The mark is captured by value and the controller weakly, so the first-run-loop time is
    // recorded even if the controller has been destroyed; only marker removal needs the
    // controller.
    dispatch::Queue::main()->async([weak, mark] {
        if (auto self = weak.lock()) self->removeLaunchFailureMarker();
        BBXUserLoggingRecordInternalKeyValue(std::string(kFirstRunLoopTimeKey),
                                             millisecondsText(BBXProfilingElapsedMilliseconds(mark)));
    });
}

void BBXCrashReportingController::checkForUserPromptSetting() {
    // The warning appears only when the prompt is enabled and no delegate handles reports itself.
    if (!settings()->userPromptEnabled() || delegateNeedsToBeInformedOfReports()) return;
    foundation::systemLog(
        "[Blackbox:Crash] WARNING: the user prompt feature is enabled. As of Blackbox 3.0.0, implementing a user "
        "prompt is the application's responsibility. See Blackbox.h's notes about "
        "-blackboxDidDetectReportForLastExecution:completionHandler:");
}

void BBXCrashReportingController::deliverCrashDelegateCallback() {
    if (delegate_) delegate_->detectedCrash();
}

// MARK: - Reports of earlier launches

bool BBXCrashReportingController::delegateNeedsToBeInformedOfReports() {
    return delegate_ && delegate_->reportingControllerMustInformDelegateOfReports(*this);
}

bool BBXCrashReportingController::needsToPrompt() {
    int64_t choice = promptChoice_.load();
    // SentOnce or AlwaysSend suppresses later prompts. Declined keeps this true, and
    // setupAndDisplayAlert then removes later reports without showing the alert.
    if (choice == SentOnce || choice == AlwaysSend) return false;
    return settings()->userPromptEnabled();
}

bool BBXCrashReportingController::canProcessUrgentReports() {
    // Urgent handling needs the settings to allow it, no pending prompt, and no delegate that must
    // see reports first.
    return settings()->canProcessUrgentReports() && !needsToPrompt() && !delegateNeedsToBeInformedOfReports();
}

void BBXCrashReportingController::processExistingReportPaths(const std::vector<std::string>& paths, bool urgent) {
    for (const std::string& path : paths) processExistingActiveReportPath(path, urgent);
}

void BBXCrashReportingController::processExistingActiveReportPath(const std::string& path, bool urgent) {
    auto report = BBXInternalReport::reportWithPath(path);
    // An unreadable report, or one with nothing to submit, is removed on the operation queue.
    if (!report || !report->needsToBeSubmitted()) {
        addOperation([path](BBXCrashReportingController& self) { self.fileManager_->removeItemAtPath(path); });
        return;
    }
    // The delegate's internal notice comes before every branch below.
    if (delegate_) delegate_->reportingControllerInternalDidDetectReportForLastExecution(*this, report);
    // An urgent report, from a launch that left its marker, is submitted at once and skips the
    // delegate's decision.
    if (urgent && canProcessUrgentReports()) {
        prepareAndSubmitReport(report, true, true);
        return;
    }
    if (!delegate_) {
        // Without a delegate every report counts as approved.
        handleDelegateCompletionForReport(report, true);
        return;
    }
    std::weak_ptr<BBXCrashReportingController> weak = weak_from_this();
    // The completion holds the controller weakly, so if the controller is gone when the delegate
    // answers, the report stays on disk.
    delegate_->reportingControllerDidDetectReportForLastExecution(*this, report, [weak, report](bool submit) {
        if (auto self = weak.lock()) self->handleDelegateCompletionForReport(report, submit);
    });
}

void BBXCrashReportingController::handleDelegateCompletionForReport(const std::shared_ptr<BBXInternalReport>& report,
                                                                    bool submit) {
    // On the operation queue a refused report is removed, an approved one is either prompted for
    // or submitted, and prompting wins whenever needsToPrompt is true.
    addOperation([report, submit](BBXCrashReportingController& self) {
        if (!submit) {
            debugLog("[Blackbox:Crash] Removing report at request of delegate");
            self.removeReport(report);
        } else if (self.needsToPrompt()) {
            self.displayPermissionAlertForReport(report);
        } else {
            self.prepareAndSubmitReport(report, false, true);
        }
    });
}

void BBXCrashReportingController::removeReport(const std::shared_ptr<BBXInternalReport>& report) {
    fileManager_->removeItemAtPath(report->path());
}

void BBXCrashReportingController::displayPermissionAlertForReport(const std::shared_ptr<BBXInternalReport>& report) {
    // Inside an extension no alert is shown, and the report is submitted as if approved.
    if (BBXApplicationIsAnExtension()) {
        addOperation([report](BBXCrashReportingController& self) { self.prepareAndSubmitReport(report, false, true); });
        return;
    }
    debugLog("[Blackbox:Crash] Displaying permission alert");
    dispatch::Queue::main()->async([self = shared_from_this(), report] { self->setupAndDisplayAlert(report); });
}

void BBXCrashReportingController::setupAndDisplayAlert(const std::shared_ptr<BBXInternalReport>& report) {
    // The choice is checked again on the main queue, so a choice made while this alert was queued
    // answers without showing another alert.
    int64_t choice = promptChoice_.load();
    if (choice == Declined) return handlePromptComplete(report, false, false);
    if (choice == SentOnce || choice == AlwaysSend) return handlePromptComplete(report, true, false);

    auto settings = this->settings();
    std::optional<std::string> alwaysSend = settings->interactivePromptAlwaysSendTitle();
    desktop::Alert alert;
    alert.setMessageText(settings->interactivePromptTitle());
    alert.setInformativeText(settings->interactivePromptMessage());
    alert.addButtonWithTitle(settings->interactivePromptSendTitle());
    if (alwaysSend) alert.addButtonWithTitle(*alwaysSend);
    alert.addButtonWithTitle(settings->interactivePromptCancelTitle());
    // When runAlert is set, it supplies the button response instead of runModal.
    int response = environment_.runAlert ? environment_.runAlert(alert) : alert.runModal();
    constexpr int first = desktop::Alert::kFirstButtonReturn;
    // Buttons return first, first+1 and so on in the order they were added. With an always-send
    // title, Send is first, Always is first+1 and Cancel is first+2; without it, Cancel is first+1
    // and only first submits.
    bool submit = response == first || (alwaysSend && response == first + 1);
    handlePromptComplete(report, submit, submit && alwaysSend && response == first + 1);
}

void BBXCrashReportingController::handlePromptComplete(const std::shared_ptr<BBXInternalReport>& report, bool submit,
                                                       bool alwaysSubmit) {
    // The choice is stored on the operation queue after the report has been handed to submission.
    addOperation([report, submit, alwaysSubmit](BBXCrashReportingController& self) {
        if (!submit) {
            self.promptChoice_.store(Declined);
            debugLog("[Blackbox:Crash] Removing report at request of user");
            self.removeReport(report);
            return;
        }
        self.prepareAndSubmitReport(report, false, true);
        if (alwaysSubmit) {
            self.promptChoice_.store(AlwaysSend);
            foundation::systemLog("should set always submit here");
        } else {
            self.promptChoice_.store(SentOnce);
        }
    });
}

void BBXCrashReportingController::handleContentsInOtherReportingDirectories() {
    // Reports in the processing folder are queued for packaging at once, while prepared packages
    // wait until the background session has reconnected.
    std::vector<std::string> processing = fileManager_->processingPathContents();
    addOperation([processing](BBXCrashReportingController& self) {
        // Symbolicated before: these only need packaging and sending.
        for (const std::string& path : processing)
            if (auto report = BBXInternalReport::reportWithPath(path))
                self.prepareAndSubmitReport(report, false, false);
    });
    // The list is taken now, and the existence check at upload time skips packages removed in the
    // meantime.
    std::vector<std::string> prepared = fileManager_->preparedPathContents();
    std::weak_ptr<BBXCrashReportingController> weak = weak_from_this();
    reconnectBackgroundSession([weak, prepared] {
        auto self = weak.lock();
        if (!self) return;
        self->addOperation([prepared](BBXCrashReportingController& self) {
            for (const std::string& path : prepared) {
                std::error_code error;
                if (std::filesystem::exists(path, error)) self.uploadPackagedReport(path, false);
            }
        });
    });
}

// MARK: - This launch's report, sent at once

bool BBXCrashReportingController::potentiallySubmittableCrashOccurred() {
    // This copies the only active folder to "<name>-submit", so "/a/abc" becomes "/a/abc-submit",
    // and submits the copy while the original stays in place. Anything other than exactly one
    // active folder stops it.
    if (!canProcessUrgentReports()) return false;
    BBXSDKLog("%s: Attempting submission\n", __func__);
    try {
        std::vector<std::string> active = fileManager_->activePathContents();
        if (active.size() != 1) {
            BBXSDKLog("%s: More than one directory in active - cannot submit\n", __func__);
            return false;
        }
        std::string copy = active.front() + "-submit";
        std::error_code error;
        // The error_code overload reports copy failure through error, and the catch covers
        // exceptions from the other calls.
        std::filesystem::copy(active.front(), copy, std::filesystem::copy_options::recursive, error);
        auto report = error ? nullptr : BBXInternalReport::reportWithPath(copy);
        if (!report) {
            BBXSDKLog("%s: Error: unable to copy report for submission\n", __func__);
            return false;
        }
        return prepareAndSubmitReport(report, true, true);
    } catch (const std::exception&) {
        BBXSDKLog("%s: Last effort exception\n", __func__);
        return false;
    }
}

// MARK: - Packaging and upload

void BBXCrashReportingController::reportsControllerDidCompletePackageSubmission(
    BBXReportsController&, const std::string& packagePath, const std::optional<foundation::Error>& error) {
    // Success is only logged; a failure schedules a retry of the same package after kRetryDelay on
    // the operation queue.
    if (!error) {
        debugLog("[Blackbox:Crash] report submission successful");
        return;
    }
    debugLog(foundation::format("[Blackbox:Crash] report submission failed with error %@", error->description()));
    BBXSDKLog("%s: Error: failed to submit report '%s'\n", __func__, error->description().c_str());
    std::weak_ptr<BBXCrashReportingController> weak = weak_from_this();
    BBXAddOperationAfterDelay(
        operationQueue_,
        [weak, packagePath] {
            auto self = weak.lock();
            if (!self) return;
            debugLog("[Blackbox:Crash] re-attempting report submission");
            self->uploadPackagedReport(packagePath, false);
        },
        kRetryDelay);
}

std::shared_ptr<BBXReportsController> BBXCrashReportingController::reportsController() {
    std::lock_guard lock(mutex_);
    // The reports controller is created lazily under mutex_ and dropped when all submissions
    // complete, so the next batch gets a fresh one.
    if (!reportsController_)
        reportsController_ =
            std::make_shared<BBXReportsController>(operationQueue_, weak_from_this(), networkClient_, fileManager_);
    return reportsController_;
}

void BBXCrashReportingController::reportsControllerDidCompleteAllSubmissions(BBXReportsController&) {
    // The reset runs on the operation queue, after operations already queued that may still use
    // the reports controller.
    addOperation([](BBXCrashReportingController& self) {
        {
            std::lock_guard lock(self.mutex_);
            self.reportsController_.reset();
        }
        debugLog("[Blackbox:Crash] report submission complete");
    });
}

std::optional<std::string> BBXCrashReportingController::APIKeyForReportsController(BBXReportsController&) {
    return delegate_ ? delegate_->APIKeyForCrashReportingController(*this) : std::nullopt;
}

std::optional<std::string> BBXCrashReportingController::bundleIdentifierForReportsController(BBXReportsController&) {
    return BCNApplicationGetEscapedBundleIdentifier();
}

bool BBXCrashReportingController::networkClientCanUseBackgroundSessions(BBXNetworkClient&) {
    return delegate_ && delegate_->reportingControllerCanUseBackgroundSessions(*this);
}

void BBXCrashReportingController::networkClientDidFinishUploadWithPath(BBXNetworkClient&, const std::string& path,
                                                                       const std::optional<foundation::Error>& error) {
    reportsController()->reportUploadAtPath(path, error);
}

bool BBXCrashReportingController::prepareAndSubmitReport(const std::shared_ptr<BBXInternalReport>& report, bool urgent,
                                                         bool processing) {
    // When this environment hook is set, it replaces the reports controller for this step, and
    // upload and reconnect below work the same way.
    if (environment_.prepareAndSubmitReport) return environment_.prepareAndSubmitReport(report, urgent, processing);
    return reportsController()->prepareAndSubmitReport(report, urgent, processing);
}

bool BBXCrashReportingController::uploadPackagedReport(const std::string& path, bool urgent) {
    if (environment_.uploadPackagedReport) return environment_.uploadPackagedReport(path, urgent);
    return reportsController()->uploadPackagedReportAtPath(path, urgent);
}

void BBXCrashReportingController::reconnectBackgroundSession(std::function<void()> completion) {
    if (environment_.reconnectBackgroundSession) return environment_.reconnectBackgroundSession(std::move(completion));
    if (networkClient_) return networkClient_->attemptToReconnectBackgroundSessionWithCompletionBlock(completion);
    // With neither a hook nor a network client, the completion runs at once on the calling thread.
    completion();
}
