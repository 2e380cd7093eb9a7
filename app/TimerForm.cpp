/*
 * Builds and frees the timer window and counts the rebuilds asked of it.
 */
#include "TimerForm.h"

namespace lumivex {

TfTimers* fTimers = nullptr;

TfTimers::TfTimers(QWidget* owner, qn::p_qn engine) : QWidget(nullptr), Owner(owner)
{
    setObjectName("fTimers");
    setWindowTitle("Lumivex Timers");
    resize(749, 400);
    setMinimumWidth(740);
    FQuitting = false;
    FEngine = engine;
}

TfTimers::~TfTimers()
{
    // Only the registered window clears the global, so freeing any other leaves fTimers untouched.
    if (fTimers == this) fTimers = nullptr;
}

void TfTimers::AddLumivex(PLumivex) { ++Rebuilds; }

void TfTimers::RelistLumivex(PLumivex) { ++Rebuilds; }

}  // namespace lumivex
