// Saving and clearing the keys of the API page. Both work on a copy of the
// state that becomes current only after it was saved.
#include "app/jobs.h"
#include "app/session.h"
#include "keystore/statefile.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kestrive::app {

namespace {

// Copies the session state and makes sure Credentials holds a map, so callers can dereference it
// without checking.
State copyOf(const State& current) {
    State copy = current;
    if (!copy.Credentials) copy.Credentials.emplace();
    return copy;
}

// Trims the row's typed key, checks its format, stores it with a local timestamp under the row's
// ID in a copy, and saves that copy. The session state changes only after the save succeeds. Both
// the typed and trimmed texts are wiped on every path out.
void saveAPI(std::size_t row) {
    Session& s = session();
    // Rows outside the catalogue or beyond the four key boxes are ignored.
    if (row >= s.rows.size() || row >= kMaxRows) return;
    std::string typed = editValue(s.keyBox[row]);
    std::string key = trimWhiteSpace(typed);
    wipe(typed);
    if (!keyFormatValid(key)) {
        wipe(key);
        notice("请填写完整 API 密钥，不能包含空格或换行。", MB_ICONWARNING);
        return;
    }
    State copy = copyOf(s.state);
    (*copy.Credentials)[s.rows[row].ID] = Credential{key, rfc3339(localNow())};
    // A truthy result means the save failed; the copy is dropped and the session keeps its old
    // state.
    if (saveState(copy)) {
        wipe(key);
        notice("密钥保存失败，请检查当前 Windows 用户的权限。", MB_ICONERROR);
        return;
    }
    s.state = std::move(copy);
    s.checks.erase(s.rows[row].ID);  // a result belongs to the key it was made with
    // Puts the trimmed key back into the box, so the box shows exactly what was saved.
    text(s.keyBox[row], key);
    wipe(key);
    refresh(false);
    status(displayName(s.rows[row]) + " 的 API 已加密保存，其他模型的 API 未变。");
}

void clearAPI(std::size_t row) {
    Session& s = session();
    if (row >= s.rows.size() || row >= kMaxRows) return;
    const std::string name = displayName(s.rows[row]);
    // Nothing changes unless the user answers Yes.
    if (notice("清除 " + name + " 在本工具中保存的 API？\n\n不删除 ChatGPT 当前使用的配置及备份。",
               MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    State copy = copyOf(s.state);
    copy.Credentials->erase(s.rows[row].ID);
    if (saveState(copy)) {
        notice("清除失败，请检查当前用户权限。", MB_ICONERROR);
        return;
    }
    s.state = std::move(copy);
    s.checks.erase(s.rows[row].ID);
    text(s.keyBox[row], "");
    refresh(false);
    status("已清除 " + name + " 保存的 API。");
}

const CommandRegistration keyCommands[] = {
    {201, [] { saveAPI(0); }},  {202, [] { saveAPI(1); }},  {203, [] { saveAPI(2); }},
    {204, [] { saveAPI(3); }},  {211, [] { clearAPI(0); }}, {212, [] { clearAPI(1); }},
    {213, [] { clearAPI(2); }}, {214, [] { clearAPI(3); }},
};

}  // namespace

}  // namespace kestrive::app
