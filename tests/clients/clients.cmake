# Real programs as judges (label "clients"): the published Codex CLI and Claude
# Code, installed from npm into the build folder, read what Kestrive writes.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_executable(clients_render "${CMAKE_CURRENT_LIST_DIR}/clients_render.cpp")
target_link_libraries(clients_render PRIVATE kestrive_core)
kestrive_thirdparty(clients_render)
kestrive_warnings(clients_render)

set(judges "${CMAKE_CURRENT_LIST_DIR}/judges.py" --render $<TARGET_FILE:clients_render>
           --work "${CMAKE_BINARY_DIR}/clients")
foreach(profile default claude gemini grok)
    add_test(NAME clients.codex.${profile} COMMAND Python3::Interpreter -B ${judges} codex ${profile})
    list(APPEND client_tests clients.codex.${profile})
endforeach()
add_test(NAME clients.claude_code COMMAND Python3::Interpreter -B ${judges} claude)
add_test(NAME clients.codex.carry COMMAND Python3::Interpreter -B ${judges} codex-carry)
add_test(NAME clients.claude_code.carry COMMAND Python3::Interpreter -B ${judges} claude-carry)
# What an undo restores must work as well as what a switch writes.
add_test(NAME clients.codex.undo COMMAND Python3::Interpreter -B ${judges} --undo codex claude)
add_test(NAME clients.claude_code.undo COMMAND Python3::Interpreter -B ${judges} --undo claude)
list(APPEND client_tests clients.codex.undo clients.claude_code.undo)
set_tests_properties(${client_tests} clients.claude_code clients.codex.carry clients.claude_code.carry PROPERTIES
    LABELS clients SKIP_RETURN_CODE 77 TIMEOUT 1200)
