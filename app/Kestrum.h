// The application: runs the main dialog.
#pragma once

#include "framework/framework.h"

class CKestrumApp : public CWinApp {
public:
    CKestrumApp();

    BOOL InitInstance() override;
    int ExitInstance() override;  // 0, or 1 when the program refused to start

    DECLARE_MESSAGE_MAP()

private:
    int m_exitCode = 0;
};

extern CKestrumApp theApp;
