// The tools page's console runs that are jobs: Chinese initialization (501)
// and image-generation setup (516). Both keep the program busy until their
// console window closes.
#include <string>

#include "app/jobs.h"
#include "install/chinese.h"
#include "install/imagegen.h"
#include "platform/text.h"

namespace kestrive::app {

namespace {

void chineseInitialization() {
    job("中文初始化进行中，请在新窗口完成操作。", [] {
        jobResult r;
        r.text = startChinese() ? "中文初始化未完成，请查看初始化窗口提示。" : "中文初始化流程已结束。";
        return r;
    });
}

// The "default" key as saved when the button is pressed; empty when none is.
std::string savedDefaultKey() {
    const State& state = currentState();
    if (!state.Credentials) return {};
    auto found = state.Credentials->find("default");
    return found == state.Credentials->end() ? std::string() : found->second.API;
}

void imageGeneration() {
    job(kImagegenBusyText, [key = savedDefaultKey()]() mutable {
        jobResult r;
        r.text = runImagegen("windows", key);
        wipe(key);
        return r;
    });
}

const CommandRegistration chineseCommand{501, chineseInitialization};
const CommandRegistration imagegenCommand{516, imageGeneration};

}  // namespace

}  // namespace kestrive::app
