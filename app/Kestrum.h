// The application: runs the main dialog.
#pragma once

#include "framework/framework.h"

class CKestrumApp : public CWinApp {
public:
    CKestrumApp();

    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CKestrumApp theApp;
