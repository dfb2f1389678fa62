// Jobs and installer runs hand their results to the window thread through two
// bounded queues, each result followed by a posted message; the window thread
// alone adopts them.
#include "app/jobs.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "app/session.h"
#include "codex/render.h"

namespace kestrive::app {

namespace {

template <class T>
class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
    void push(T value) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return items_.size() < capacity_; });
        items_.push_back(std::move(value));
    }
    std::optional<T> take() {
        std::optional<T> out;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) return out;
            out = std::move(items_.front());
            items_.pop_front();
        }
        room_.notify_one();
        return out;
    }

  private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::deque<T> items_;
};

BoundedQueue<jobResult>& jobQueue() {
    static BoundedQueue<jobResult> q(1);
    return q;
}

BoundedQueue<installResult>& installQueue() {
    static BoundedQueue<installResult> q(2);
    return q;
}

std::map<int, CommandHandler>& handlers() {
    static std::map<int, CommandHandler> h;
    return h;
}

const Credential* credentialOf(const State& state, const std::string& family) {
    if (!state.Credentials) return nullptr;
    auto it = state.Credentials->find(family);
    return it == state.Credentials->end() ? nullptr : &it->second;
}

std::string codexModel() {
    std::string model = currentCodexModel();
    return model.empty() ? "未检测到配置" : model;
}

}  // namespace

void job(std::string busyText, std::function<jobResult()> body) {
    setBusy(true);
    status(busyText);
    HWND window = session().window;
    std::thread([window, body = std::move(body)] {
        jobQueue().push(body());
        ::PostMessageW(window, kJobDone, 0, 0);
    }).detach();
}

void startInstall(std::string product, std::string startText, std::function<installResult()> body) {
    Session& s = session();
    s.installing.insert(product);
    status(startText);
    syncControls();
    refresh(false);
    HWND window = s.window;
    std::thread([window, body = std::move(body)] {
        installQueue().push(body());
        ::PostMessageW(window, kInstallDone, 0, 0);
    }).detach();
}

void takeJobResult() {
    Session& s = session();
    std::optional<jobResult> result = jobQueue().take();
    if (!result) return;
    if (result->rows) s.rows = std::move(*result->rows);
    if (result->release) {
        s.release = *result->release;
        s.templateFromCache = true;  // an update job stored it in the cache first
    }
    if (result->state) s.state = *result->state;
    if (result->checks) {
        s.checks.clear();
        for (KeyCheck& c : *result->checks)
            s.checks[c.family] = std::move(c);
    }
    setBusy(false);
    status(result->text);
    if (result->exit) ::PostMessageW(s.window, WM_CLOSE, 0, 0);
    if (result->then) result->then();
}

void takeInstallResult() {
    Session& s = session();
    std::optional<installResult> result = installQueue().take();
    if (!result) return;
    s.installing.erase(result->product);
    syncControls();
    refresh(false);
    if (!s.installing.empty()) result->text += " 另一个安装流程仍在进行。";
    status(result->text);
}

void setBusy(bool busy) {
    session().busy = busy;
    syncControls();
    refresh(false);
}

bool working() {
    const Session& s = session();
    return s.busy || !s.installing.empty();
}

bool canInvoke(int id) {
    const Session& s = session();
    return commandAllowed(id, s.busy, s.installing);
}

void syncControls() {
    Session& s = session();
    for (HWND b : s.buttons) {
        ::EnableWindow(b, canInvoke(s.buttonIds[b]));
        ::InvalidateRect(b, nullptr, TRUE);
    }
    for (HWND box : s.keyBox)
        if (box) ::EnableWindow(box, !s.busy);
    if (s.installKey) ::EnableWindow(s.installKey, !s.busy);
    // Every change of the busy flag or the installing set passes here.
    holdShutdown(s.shutdown, s.window, working());
}

void refresh(bool full) {
    Session& s = session();
    struct Refreshing {
        bool& flag;
        explicit Refreshing(bool& f) : flag(f) { flag = true; }
        ~Refreshing() { flag = false; }
    } refreshing(s.refreshing);

    for (std::size_t r = 0; r < s.rows.size() && r < kMaxRows; ++r) {
        const Credential* saved = credentialOf(s.state, s.rows[r].ID);
        const std::string savedKey = saved ? saved->API : std::string();
        if (full) text(s.keyBox[r], savedKey);
        const std::string line = keyStatusText(saved ? &saved->API : nullptr);
        const bool edited = !full && s.keyBox[r] && editValue(s.keyBox[r]) != savedKey;
        markWarning(s.keyStatus[r], saved && !edited && checkWarns(s.rows[r].ID));
        text(s.keyStatus[r], saved ? checkedStatusLine(s.rows[r].ID, line, s.keyStatus[r]) : line);
        if (edited) text(s.keyStatus[r], "修改后待保存");
        text(s.rowStatus[r], line);
        text(s.defaultModel[r], s.rows[r].Default);
        ::EnableWindow(s.switchButton[r], saved && !s.busy);
        ::InvalidateRect(s.switchButton[r], nullptr, TRUE);
    }
    text(s.configVersion, "配置版本  " + s.release.Version);
    text(s.programVersion, "程序版本  V18-r7");
    const Credential* claude = credentialOf(s.state, "claude");
    const std::string claudeLine = claudeKeyText(claude ? &claude->API : nullptr);
    text(s.claudeKeyVSCode, claudeLine);
    text(s.claudeKeyDesktop, claudeLine);
    for (HWND b : {s.vscodeButton, s.desktopButton}) {
        ::EnableWindow(b, claude && !s.busy);
        ::InvalidateRect(b, nullptr, TRUE);
    }
    const bool anyKey = s.state.Credentials && !s.state.Credentials->empty();
    ::EnableWindow(s.checkButton, anyKey && !s.busy);
    ::InvalidateRect(s.checkButton, nullptr, TRUE);
    text(s.currentConfig, "当前配置  " + codexModel());
}

int notice(std::string_view message, UINT flags) {
    auto w = wide(message);
    return ::MessageBoxW(session().window, widePtr(w), L"Kestrive", flags);
}

std::string editValue(HWND control) {
    int length = ::GetWindowTextLengthW(control);
    if (length <= 0) return {};
    std::wstring buffer(static_cast<std::size_t>(length) + 1, L'\0');
    int got = ::GetWindowTextW(control, buffer.data(), length + 1);
    buffer.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return narrow(buffer);
}

void status(std::string_view message) {
    text(session().statusLine, std::string(message));
}

const State& currentState() {
    return session().state;
}
const std::vector<Profile>& currentCatalogue() {
    return session().rows;
}
const Release& currentRelease() {
    return session().release;
}
const std::map<std::string, KeyCheck>& currentChecks() {
    return session().checks;
}
HWND mainWindow() {
    return session().window;
}

CommandRegistration::CommandRegistration(int id, CommandHandler handler) {
    handlers()[id] = std::move(handler);
}

const CommandHandler* commandHandler(int id) {
    auto it = handlers().find(id);
    return it == handlers().end() ? nullptr : &it->second;
}

}  // namespace kestrive::app
