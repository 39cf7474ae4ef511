#pragma once

// One offscreen QApplication for a test program; every test case runs in a process of its own.

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <functional>

class QtTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (QCoreApplication::instance() == nullptr) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
      static int argc = 1;
      static char name[] = "vyx-widgets-tests";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }

  /// Processes events until `done` holds or ten seconds passed; returns `done()`.
  static bool ProcessEventsUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
  }
};
