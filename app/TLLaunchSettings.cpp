/*
 * Writes the settings suite's launch-time values: a full set of defaults at first run, a clipboard
 * size raised to fit a history already on disk, and later defaults filled in where a launch finds
 * them absent. Each function reads and writes only the suite it is given. writeFirstRunSettings
 * always synchronizes, while the other two synchronize only when they write something.
 */
#include "TLLaunchSettings.h"

#include "kit/TLUserDefaultsKeys.h"

namespace TLLaunchSettings {

namespace {

using foundation::PlistValue;

// Builds one copy-template entry: a dictionary holding the template's name and format under the
// template keys.
PlistValue copyTemplate(const char* name, const char* format) {
    PlistValue::Dictionary entry;
    entry[TLUserDefaultsTemplateName] = PlistValue(std::string(name));
    entry[TLUserDefaultsTemplateFormat] = PlistValue(std::string(format));
    return PlistValue(std::move(entry));
}

// Where the window first appears, as "{{x, y}, {width, height}}".
constexpr const char* kFirstWindowFrame = "{{20, 20}, {360, 600}}";

}  // namespace

// The six copy templates a first run stores under TLUserDefaultsCopyTemplates, kept in this order.
PlistValue::Array defaultCopyTemplates() {
    return {
        copyTemplate("Plain Text", "{text}"),
        copyTemplate("Source Title", "{title}"),
        copyTemplate("Source URL", "{url}"),
        copyTemplate("Link in HTML", "<a href=\"{url}\">{title}</a>"),
        copyTemplate("Link in Markdown", "[{title}]({url})"),
        copyTemplate("Quote", "\"{text}\"\n\n- {title} ({url})"),
    };
}

// Overwrites every key it names, whatever was stored before, so calling it on a later launch would
// reset them all. It synchronizes once, at the end.
void writeFirstRunSettings(foundation::UserDefaults& suite) {
    suite.setInteger(100, TLUserDefaultsClipboardSize);
    suite.setBool(true, TLUserDefaultsInitialized);
    suite.setBool(true, TLUserDefaultsPlaySounds);
    suite.setBool(false, TLUserDefaultsSyncEnabled);
    suite.setBool(true, TLUserDefaultsCaptureClipboard);
    suite.setBool(false, TLUserDefaultsFloatWindow);
    suite.setBool(true, TLUserDefaultsShowsMenuBarIcon);
    suite.setBool(false, TLDefaultRuleOption);  // read as the integer 0: save without a list
    suite.setBool(true, TLUserDefaultsWindowIsDetached);
    suite.setBool(true, TLUserDefaultsHideWindowOnLaunchKey);
    suite.setObject(PlistValue(std::string(kFirstWindowFrame)), TLUserDefaultsWindowFrame);
    suite.setInteger(1, TLUserDefaultsWindowAppearance);
    suite.setInteger(0, TLUserDefaultsDragAction);
    suite.setInteger(1, TLUserDefaultsDoubleClickAction);
    suite.setObject(PlistValue(defaultCopyTemplates()), TLUserDefaultsCopyTemplates);
    suite.synchronize();
}

// Raises the stored clipboard size to the count of clippings held and marks the size as following
// the history. For example, 250 held against a size of 100 stores 250 and returns it; 80 held
// writes nothing and returns nullopt.
std::optional<int64_t> keepHistoryHeld(foundation::UserDefaults& suite, int64_t clippingsHeld) {
    if (clippingsHeld <= suite.integerForKey(TLUserDefaultsClipboardSize)) return std::nullopt;
    suite.setInteger(clippingsHeld, TLUserDefaultsClipboardSize);
    suite.setBool(true, TLUserDefaultsClipboardSizeFollowsHistory);
    suite.synchronize();
    return clippingsHeld;
}

// Sets only keys that are absent, so values the user stored survive.
void fillInSettings(foundation::UserDefaults& suite, bool hideKeyWasPresent) {
    bool changed = false;
    auto absent = [&](const char* key) { return suite.objectForKey(key).isNull(); };
    if (absent(TLUserDefaultsRowHeightKey)) {
        suite.setInteger(8, TLUserDefaultsRowHeightKey);
        changed = true;
    }
    PlistValue older = suite.objectForKey(TLApplicationRulesWhitelistAppsByDefault);
    if (!older.isNull()) {
        // Converted at the first launch that finds it, then removed: a default
        // rule chosen later must survive the next launch.
        suite.setInteger(suite.boolForKey(TLApplicationRulesWhitelistAppsByDefault) ? 0 : 1, TLDefaultRuleOption);
        suite.removeObjectForKey(TLApplicationRulesWhitelistAppsByDefault);
        changed = true;
    }
    if (absent(TLUserDefaultsOptionReturnActionKey)) {
        suite.setInteger(6, TLUserDefaultsOptionReturnActionKey);
        changed = true;
    }
    if (absent(TLUserDefaultsCommandReturnActionKey)) {
        suite.setInteger(8, TLUserDefaultsCommandReturnActionKey);
        changed = true;
    }
    // If the key was present before this launch, it is not rewritten here even when it is absent
    // now.
    if (!hideKeyWasPresent && absent(TLUserDefaultsHideWindowOnLaunchKey)) {
        suite.setBool(true, TLUserDefaultsHideWindowOnLaunchKey);
        changed = true;
    }
    if (changed) suite.synchronize();
}

}  // namespace TLLaunchSettings
