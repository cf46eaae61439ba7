// What the application root asks of the account side once the first frame
// is up: connect the account backend, tell whether a signed-in session was
// restored, and record an anonymous start of the program when there is none.
// The account service implements it; the root only sees this interface.
#pragma once

#include <qcoro/qcorotask.h>

class StartupAccount
{
public:
    virtual ~StartupAccount() = default;

    virtual QCoro::Task<> initialize() = 0;
    virtual bool isAuthenticated() const = 0;
    virtual QCoro::Task<> recordDeviceAccess() = 0;
};
