/*
 * Checks the state machine behind the Windows service's answers to the service manager, without a
 * real service. ServiceControls is taken through starting, running, subscribe and stopped, and the
 * SERVICE_STATUS each step returns is compared with what the manager should be told. Controls go
 * in through onControl, whose reply holds a result code, an action for the host and, where the
 * state is to be reported, a status. What a stop request leads to depends on the calls made before
 * it, so their order in each test matters.
 */
#include "quellmor/main_service_windows.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "quellmor/main_threads.hpp"

namespace quellmor::windows {
namespace {

constexpr DWORD kStopControls =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

// The manager reads a checkpoint and wait hint as progress of a pending operation. They are set
// while the start is pending and have to return to 0 once the service runs.
TEST(ServiceStart, PendingThenRunningWithTheStopControlsAccepted) {
  ServiceControls controls;
  const SERVICE_STATUS starting = controls.starting();
  EXPECT_EQ(starting.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(starting.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(starting.dwControlsAccepted, 0u) << "no stop while the start is pending";
  EXPECT_GT(starting.dwCheckPoint, 0u);
  EXPECT_EQ(starting.dwWaitHint, kStartWaitHint);

  const SERVICE_STATUS running = controls.running();
  EXPECT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(running.dwControlsAccepted, kStopControls);
  EXPECT_EQ(running.dwCheckPoint, 0u);
  EXPECT_EQ(running.dwWaitHint, 0u);
  EXPECT_EQ(running.dwWin32ExitCode, 0u);
}

// SHUTDOWN and PRESHUTDOWN cannot be delivered under Wine; all three stop
// requests must take the same path as STOP.
class StopControl : public ::testing::TestWithParam<DWORD> {};

// After subscribe there is someone to receive the stop, so the first request is queued and the
// service is reported as stopping. Repeated requests still succeed and carry a status, but must
// not queue a second shutdown.
TEST_P(StopControl, FirstQueuesTheShutdownAndLaterOnesOnlyReportProgress) {
  ServiceControls controls;
  controls.starting();
  controls.running();
  controls.subscribe();

  const ControlReply first = controls.onControl(GetParam());
  EXPECT_EQ(first.result, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(first.action, ControlAction::QueueStop);
  ASSERT_TRUE(first.report);
  EXPECT_EQ(first.report->dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(first.report->dwWaitHint, kStopWaitHint);
  EXPECT_GT(first.report->dwCheckPoint, 0u);

  // The second round sends STOP whatever the parameter is, so a mix of stop controls, such as
  // PRESHUTDOWN followed by STOP, counts as a repetition too.
  for (const DWORD again : {GetParam(), DWORD{SERVICE_CONTROL_STOP}}) {
    const ControlReply later = controls.onControl(again);
    EXPECT_EQ(later.result, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(later.action, ControlAction::None) << "one stop request is queued, the rest dropped";
    ASSERT_TRUE(later.report);
    EXPECT_EQ(later.report->dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    // A growing checkpoint tells the manager that the stop is advancing. Both later values are
    // compared with the first reply, not with each other.
    EXPECT_GT(later.report->dwCheckPoint, first.report->dwCheckPoint);
  }

  const SERVICE_STATUS stopped = controls.stopped(0);
  EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(stopped.dwControlsAccepted, 0u);
  EXPECT_EQ(controls.onControl(GetParam()).action, ControlAction::None) << "already stopped";
}

// Without subscribe nobody would act on a queued stop, so the reply asks for an immediate end and
// already reports SERVICE_STOPPED with no error, which keeps it from counting as a failure.
TEST_P(StopControl, BeforeTheSubscriptionEndsTheServiceAtOnce) {
  ServiceControls controls;
  controls.starting();
  controls.running();

  const ControlReply reply = controls.onControl(GetParam());
  EXPECT_EQ(reply.action, ControlAction::EndNow);
  ASSERT_TRUE(reply.report);
  EXPECT_EQ(reply.report->dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(reply.report->dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
}

INSTANTIATE_TEST_SUITE_P(Controls, StopControl,
                         ::testing::Values(DWORD{SERVICE_CONTROL_STOP},
                                           DWORD{SERVICE_CONTROL_SHUTDOWN},
                                           DWORD{SERVICE_CONTROL_PRESHUTDOWN}),
                         [](const auto& info) {
                           // The returned text becomes part of the test's name, so it has to be
                           // unique and made of letters, digits or underscores. A further control
                           // added to the values needs its own case, or it would also be called
                           // "Preshutdown" and clash.
                           switch (info.param) {
                             case SERVICE_CONTROL_STOP:
                               return std::string("Stop");
                             case SERVICE_CONTROL_SHUTDOWN:
                               return std::string("Shutdown");
                             default:
                               return std::string("Preshutdown");
                           }
                         });

TEST(ServiceControlsOther, InterrogateIsAnsweredAndTheRestRefused) {
  ServiceControls controls;
  controls.starting();
  controls.running();
  controls.subscribe();
  const ControlReply interrogate = controls.onControl(SERVICE_CONTROL_INTERROGATE);
  EXPECT_EQ(interrogate.result, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(interrogate.action, ControlAction::None);
  // The last value, 200, lies in the range 128 to 255 that Windows leaves to services for controls
  // of their own. A refused control carries no status, since nothing about the service has
  // changed.
  for (const DWORD control : {DWORD{SERVICE_CONTROL_PAUSE}, DWORD{SERVICE_CONTROL_PARAMCHANGE},
                              DWORD{SERVICE_CONTROL_SESSIONCHANGE}, DWORD{200}}) {
    const ControlReply reply = controls.onControl(control);
    EXPECT_EQ(reply.result, static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED)) << control;
    EXPECT_EQ(reply.action, ControlAction::None) << control;
    EXPECT_FALSE(reply.report) << control;
  }
}

// A non-zero exit status is not a Windows error code, so it goes into dwServiceSpecificExitCode,
// and dwWin32ExitCode is set to ERROR_SERVICE_SPECIFIC_ERROR to say so. Status 2, for example,
// becomes that error with specific code 2, while 0 leaves both fields at 0.
TEST(ServiceStop, ExitStatusesBecomeServiceSpecificCodes) {
  struct Case {
    int status;
    DWORD win32;
    DWORD specific;
  };
  for (const Case c : {Case{0, NO_ERROR, 0}, Case{1, ERROR_SERVICE_SPECIFIC_ERROR, 1},
                       Case{2, ERROR_SERVICE_SPECIFIC_ERROR, 2},
                       Case{kExitNoHeartbeatThread, ERROR_SERVICE_SPECIFIC_ERROR, 3}}) {
    // Each case gets a fresh object and stops straight from the pending start, so an exit before
    // the service ever ran is reported in the same way.
    ServiceControls controls;
    controls.starting();
    const SERVICE_STATUS stopped = controls.stopped(c.status);
    EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << c.status;
    EXPECT_EQ(stopped.dwWin32ExitCode, c.win32) << c.status;
    EXPECT_EQ(stopped.dwServiceSpecificExitCode, c.specific) << c.status;
    EXPECT_EQ(stopped.dwCheckPoint, 0u);
    EXPECT_EQ(stopped.dwWaitHint, 0u);
  }
}

}  // namespace
}  // namespace quellmor::windows
