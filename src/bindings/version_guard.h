// Force-included into every binding source of the module.
//
// The module refuses to initialise under any interpreter but 3.13 and says so
// with a clear ImportError. The few interpreter functions that only 3.13
// exports are referenced weakly, so an older interpreter can load the library
// far enough to run that check instead of failing in the dynamic linker.
#pragma once

#pragma weak PyThreadState_GetUnchecked
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
