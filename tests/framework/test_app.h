// The framework tests' one application object.
#pragma once

#include <functional>

#include "framework/framework.h"

// Stands in for an application: it counts the framework's start, exit and help calls, and a test
// sets init and exit_code to choose the results. Without an init function, InitInstance returns
// FALSE.
class CTestApp : public CWinApp {
public:
    CTestApp() : CWinApp(nullptr) {}

    BOOL InitInstance() override {
        ++init_calls;
        return init ? init() : FALSE;
    }
    int ExitInstance() override {
        ++exit_calls;
        return exit_code;
    }

    afx_msg void OnHelpCommand() { ++help_commands; }

    std::function<BOOL()> init;
    int exit_code = 0;
    int init_calls = 0;
    int exit_calls = 0;
    int help_commands = 0;

    DECLARE_MESSAGE_MAP()
};

extern CTestApp g_testApp;
