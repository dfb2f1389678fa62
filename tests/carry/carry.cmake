# What a switch keeps of a customer's file, judged by Python's own strict
# readers (tests/carry/carry_oracle.py) over generated files. Native only.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_executable(carry_driver "${CMAKE_CURRENT_LIST_DIR}/carry_driver.cpp")
target_link_libraries(carry_driver PRIVATE kestrive_core)
kestrive_thirdparty(carry_driver)
kestrive_warnings(carry_driver)
add_test(NAME carry.codex.oracle
         COMMAND Python3::Interpreter -B "${CMAKE_CURRENT_LIST_DIR}/carry_oracle.py" --driver $<TARGET_FILE:carry_driver>
                 --templates "${PROJECT_SOURCE_DIR}/src/assets/catalogue" --work "${CMAKE_BINARY_DIR}/carry-oracle")
set_tests_properties(carry.codex.oracle PROPERTIES LABELS unit TIMEOUT 300)
