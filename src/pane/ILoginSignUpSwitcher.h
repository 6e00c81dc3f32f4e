#pragma once

// Switches between the login and the sign-up screens of a logged-out user.
class ILoginSignUpSwitcher {
  public:
    virtual ~ILoginSignUpSwitcher() = default;
    virtual void showLogin() = 0;
    virtual void showSignUp() = 0;
};
