// The API page's connection check (221): every saved key asks the relay for its
// model list in the background; the results come back without keys and stay
// in the session beside each key's status line.
#include <string>
#include <vector>

#include "app/jobs.h"
#include "app/session.h"
#include "kestrive/settings.h"
#include "keycheck/keycheck.h"
#include "platform/text.h"

namespace kestrive::app {

namespace {

// Width of a text in the label's font, in pixels; 0 when it cannot be measured.
int labelTextWidth(HWND label, std::string_view value) {
    HDC dc = ::GetDC(label);
    if (!dc) return 0;
    HGDIOBJ old = ::SelectObject(dc, session().bodyFont);
    auto w = wide(value);
    SIZE size{};
    if (w) ::GetTextExtentPoint32W(dc, w->c_str(), static_cast<int>(w->size()), &size);
    ::SelectObject(dc, old);
    ::ReleaseDC(label, dc);
    return size.cx;
}

std::vector<KeyCheckTarget> savedKeys() {
    std::vector<KeyCheckTarget> targets;
    const State& state = currentState();
    if (!state.Credentials) return targets;
    for (const Profile& row : currentCatalogue()) {
        auto found = state.Credentials->find(row.ID);
        if (found != state.Credentials->end()) targets.push_back({row.ID, found->second.API, row.Default});
    }
    return targets;
}

void checkConnections() {
    std::vector<KeyCheckTarget> targets = savedKeys();
    if (targets.empty()) return;  // the button is disabled then
    job("正在检测连接...", [targets = std::move(targets)]() mutable {
        std::vector<KeyCheck> checks = checkKeys(targets, [](const KeyCheckTarget& t) {
            return checkKey(settings::kApiBaseUrl, t, kKeyCheckLimit, settings::kBillingSemantics);
        });
        for (KeyCheckTarget& t : targets)
            wipe(t.key);
        jobResult r;
        r.text = keyCheckSummary(checks);
        r.checks = std::move(checks);
        return r;
    });
}

const CommandRegistration checkCommand{221, checkConnections};

}  // namespace

std::string checkedStatusLine(const std::string& family, const std::string& line, HWND label) {
    const Session& s = session();
    auto found = s.checks.find(family);
    if (found == s.checks.end()) return line;
    return checkedKeyLine(
        line, found->second, [label](std::string_view t) { return labelTextWidth(label, t); },
        scaled(480, s.scale));
}

bool checkWarns(const std::string& family) {
    const Session& s = session();
    auto found = s.checks.find(family);
    return found != s.checks.end() && found->second.outcome == KeyCheckOutcome::usable &&
           quotaWarns(found->second.quota);
}

void markWarning(HWND label, bool warns) {
    Session& s = session();
    if (warns == (s.warned.count(label) > 0)) return;
    if (warns)
        s.warned.insert(label);
    else
        s.warned.erase(label);
    ::InvalidateRect(label, nullptr, TRUE);
}

}  // namespace kestrive::app
