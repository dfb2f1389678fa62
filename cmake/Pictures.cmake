# The two help pictures, drawn by tools/pictures/make_pictures.py; the
# generated files are committed so the build needs neither Python nor fonts.
kestrive_embed(kestrive_core apiExamplePng "${PROJECT_SOURCE_DIR}/assets/api-example.png")
kestrive_embed(kestrive_core supportJpeg "${PROJECT_SOURCE_DIR}/assets/support-qr.jpg")

# The window's picture code has no window of its own to depend on, so the
# Windows unit tests build it in and run it under Wine.
if(WIN32 AND TARGET kestrive_tests)
    target_sources(kestrive_tests PRIVATE "${PROJECT_SOURCE_DIR}/src/app/pictures.cpp")
endif()

# Those tests need windows, so they run once more on a private Xvfb display,
# in a Wine prefix of their own that no other test's desktop is bound to.
if(NOT WIN32 AND KESTRIVE_TESTS AND KESTRIVE_WIN_BUILD)
    add_test(NAME wine.pictures
             COMMAND xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp"
                     "${PROJECT_SOURCE_DIR}/tools/wine-run.sh" "${KESTRIVE_WIN_BUILD}/tests/kestrive_tests_win.exe"
                     --gtest_filter=Pictures.*)
    set_tests_properties(wine.pictures PROPERTIES LABELS wine TIMEOUT 600
        ENVIRONMENT "KESTRIVE_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix-pictures;KESTRIVE_WINDOW_TESTS=1")
endif()
