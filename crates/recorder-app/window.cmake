# The window's model: its state and every change of it, without the GUI toolkit.
add_library(lumenta_window_model STATIC
  src/lumenta/model/quit_state.cpp
  src/lumenta/model/signal_and_close_stop.cpp
  src/lumenta/model/window_model.cpp
)
target_link_libraries(lumenta_window_model PUBLIC lumenta_core)
lumenta_add_tests(lumenta_window_model_tests
  SOURCES
    tests/model_close_stop_test.cpp
    tests/model_quit_state_test.cpp
    tests/model_stop_signal_test.cpp
    tests/model_window_model_test.cpp
  LIBS lumenta_window_model)
# The panels and dialogs change the model only through its methods: a grep over the drawing files.
add_test(NAME WindowModel.DrawingCodeChangesItOnlyThroughItsMethods
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/drawing_writes_check.sh)

# The window's application: the frame's wiring, the panels and dialogs, the preview.
add_library(lumenta_window STATIC
  src/lumenta/app/audio_rows.cpp
  src/lumenta/app/bug_report_dialog.cpp
  src/lumenta/app/dialog_card.cpp
  src/lumenta/app/dialog_pieces.cpp
  src/lumenta/app/frame_update.cpp
  src/lumenta/app/publish_dialog.cpp
  src/lumenta/app/quit_flow.cpp
  src/lumenta/app/record_panel.cpp
  src/lumenta/app/recorder_app.cpp
  src/lumenta/app/settings_column.cpp
  src/lumenta/app/shortcut_capture.cpp
  src/lumenta/app/system_open.cpp
  src/lumenta/app/text_input.cpp
  src/lumenta/app/toast_layer.cpp
  src/lumenta/app/top_bar.cpp
  src/lumenta/app/top_bar_view.cpp
  src/lumenta/app/window_layout.cpp
  src/lumenta/app/window_mode.cpp
  src/lumenta/preview/preview_gl.cpp
  src/lumenta/preview/preview_view.cpp
  src/lumenta/session/layout.cpp
  src/lumenta/session/session_lists.cpp
  src/lumenta/session/session_panel.cpp
  src/lumenta/session/session_view.cpp
)
target_link_libraries(lumenta_window PUBLIC lumenta_window_model lumenta_theme lumenta_window_shell)

# When the shell gives input to ImGui.
lumenta_add_tests(lumenta_input_order_tests SOURCES tests/input_order_test.cpp tests/held_keys_test.cpp LIBS lumenta_window_shell)

lumenta_add_tests(lumenta_window_tests
  SOURCES
    tests/app_frame_update_test.cpp
    tests/app_record_settings_test.cpp
    tests/app_dialogs_test.cpp
    tests/app_system_open_test.cpp
    tests/session_panel_test.cpp
    tests/session_view_test.cpp
    tests/window_drawn_test.cpp
  LIBS lumenta_window)

# Process tests: lumenta's window on a private Xvfb with openbox (tests/window/*.sh). They learn
# the build's sanitizers, whose runtime adds a thread and slows every one.
function(lumenta_window_process_test name script case)
  add_test(NAME ${name} COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/window/${script} ${case})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "LUMENTA=$<TARGET_FILE:lumenta>;LUMENTA_SANITIZE=${LUMENTA_SANITIZE}" TIMEOUT 300)
endfunction()
lumenta_window_process_test(WindowShell.WithoutOpenGLTheRunEndsWithTheLayersError window_shell_test.sh no-opengl)
lumenta_window_process_test(WindowShell.OpensWithItsOptionsAndClosesCleanly window_shell_test.sh open-and-close)
lumenta_window_process_test(WindowShell.ACpuDrawnWindowDrawsOnlyWhatChangedAndLooksWhole window_shell_test.sh drawn-in-parts)
lumenta_window_process_test(WindowShell.EverySizeIsDrawnWholeAtOnceIdleAndDuringATake window_shell_test.sh resize)
lumenta_window_process_test(WindowShell.ADragStormNeverEndsTheWindowNorItsTake window_shell_test.sh drag-storm)
lumenta_window_process_test(WindowFrameLoop.SignInAndSourcesArriveAndACloseIsAnsweredAtOnce frame_loop_test.sh run)
lumenta_window_process_test(WindowRecord.FromTheWindowWithRealClicks record_from_window_test.sh real-clicks)
lumenta_window_process_test(WindowRecord.ADoubleClickOnRecRecordsOneTake record_from_window_test.sh double-click)
lumenta_window_process_test(WindowRecord.SoundAlreadyPlayingIsWholeFromTheFirstPictureOfAnEarlyTake record_from_window_test.sh sound-from-the-start)
lumenta_window_process_test(WindowSignal.SigintWhileRecordingFinalisesTheTakeAndExits130 signal_window_test.sh recording:INT)
lumenta_window_process_test(WindowSignal.SigtermWhileRecordingFinalisesTheTakeAndExits143 signal_window_test.sh recording:TERM)
lumenta_window_process_test(WindowSignal.SighupWakesAnIdleWindowThatExits129 signal_window_test.sh idle:HUP)
lumenta_window_process_test(WindowSignal.TheXServerGoneMidTakeFinishesItAndExits129 signal_window_test.sh display-lost:take)
lumenta_window_process_test(WindowSignal.TheXServerGoneFromAnIdleWindowExits129 signal_window_test.sh display-lost:idle)
lumenta_window_process_test(WindowSignal.TheXServerGoneBesideBusyLoopsFinishesTheTake signal_window_test.sh display-lost:busy)
lumenta_window_process_test(WindowSignal.TheXServerGoneMidFrameDropsTheFrameAndFinishesTheTake signal_window_test.sh display-lost:mid-frame)
lumenta_window_process_test(WindowSignal.TheXServerGoneWhileResizingFinishesTheTake signal_window_test.sh display-lost:resizing)
lumenta_window_process_test(WindowSignal.TheXServerGoneUnderTheTakesPublishDialogExits129 signal_window_test.sh display-lost:dialog)

# The top bar and the live preview.
lumenta_add_tests(lumenta_top_bar_preview_tests
  SOURCES
    tests/top_bar_test.cpp
    tests/preview_test.cpp
  LIBS lumenta_window)
lumenta_window_process_test(WindowPreview.ShowsTheDisplayAndFreezesInTheBackground preview_test.sh live-and-paused)
lumenta_window_process_test(WindowPreview.ShowsTheWindowAsItIsNowAfterStopAndAShrink preview_test.sh shows-the-present)
lumenta_window_process_test(WindowSession.TwoPlayersFromTheWindowEndToEnd session_window_test.sh two-players)
lumenta_window_process_test(WindowSession.ClosingTheHostsWindowMidTakeStopsItForEveryone session_window_test.sh close-mid-take)
lumenta_window_process_test(WindowSession.ADoubleClickOnRecStartsOneTakeThatStopsAfterItsStart session_window_test.sh double-click)
lumenta_window_process_test(WindowSessionPair.BackInTheLobbyBeforeTheStartNobodyRecords session_pair_test.sh lobby-while-armed)
lumenta_window_process_test(WindowSessionPair.AGuestLeavesAfterTheHostClosedMidTake session_pair_test.sh guest-leaves-after-host-closed)
lumenta_window_process_test(WindowDialogs.APublishedTakeIsUploadedBeforeTheWindowCloses publish_quit_test.sh publish-and-wait)
lumenta_window_process_test(WindowDialogs.NoTakeStartsWhileTheWindowWaitsForItsUploadToClose publish_quit_test.sh quit-then-rec)
lumenta_window_process_test(WindowText.AMixedScriptTitlePastedReachesTheServiceByteForByte text_input_test.sh paste-mixed-title)
lumenta_window_process_test(WindowText.EachKeyPressActsOnceWhenFramesAreSlowAndAHeldKeyRepeats text_input_test.sh slow-frames)
lumenta_window_process_test(WindowText.PressesOfOneKeyFasterThanFramesEachActOnce text_input_test.sh fast-repeats)
foreach(_layout fr de)
  lumenta_window_process_test(WindowText.TextShortcutsFollowTheLayout.${_layout} text_input_test.sh layout-shortcuts:${_layout})
endforeach()
