// Resource numbers of the framework tests' own dialogs.
#pragma once

#define IDD_CENTRED 200  // at 0, 0: the framework centres it
#define IDD_PLACED 201   // at 60, 40: stays where the template puts it
#define IDD_NO_INIT 203  // no dialog-init list at all
#define IDD_MISSING 299  // no such template

#define IDC_TEST_COMBO 300
#define IDC_TEST_LIST 301
#define IDC_TEST_EDIT 302
#define IDC_TEST_BUTTON 303
