#pragma once

#include <QObject>

// Qt faces of the card-payment library's objects: each wrapper owns one
// library handle for one operation and turns the library's events into
// virtual handler calls and signals.

struct CardValidatorErrorEventParams
{
    int result = 0;
    void *param0 = nullptr;
    void *param1 = nullptr;
    int reserved = 0;
};

struct RetailErrorEventParams
{
    int result = 0;
    void *param0 = nullptr;
    void *param1 = nullptr;
    int reserved = 0;
};

struct RetailSSLServerAuthenticationEventParams
{
    int result = 0;
    const char *certificate = nullptr;
    const char *subject = nullptr;
    const char *issuer = nullptr;
    const char *problems = nullptr;
    int accept = 0;
    int certificateLength = 0;
    int reserved = 0;
};

struct RetailSSLStatusEventParams
{
    int result = 0;
    const char *message = nullptr;
    int reserved = 0;
};

class CardValidator : public QObject
{
    Q_OBJECT
public:
    CardValidator();
    ~CardValidator() override;
    void *m_ctl; // the library handle

    virtual int handleError(CardValidatorErrorEventParams *e);

Q_SIGNALS:
    void Error(CardValidatorErrorEventParams *e);
};

class Retail : public QObject
{
    Q_OBJECT
public:
    Retail();
    ~Retail() override;
    void *m_ctl; // the library handle

    virtual int handleError(RetailErrorEventParams *e);
    virtual int handleSSLServerAuthentication(RetailSSLServerAuthenticationEventParams *e);
    virtual int handleSSLStatus(RetailSSLStatusEventParams *e);

Q_SIGNALS:
    void Error(RetailErrorEventParams *e);
    void SSLServerAuthentication(RetailSSLServerAuthenticationEventParams *e);
    void SSLStatus(RetailSSLStatusEventParams *e);
};

// The retail object every gateway operation uses: it logs certificate
// problems and connection status and leaves the library's accept decision.
class ZaVovovo : public Retail
{
public:
    int handleSSLServerAuthentication(RetailSSLServerAuthenticationEventParams *e) override;
    int handleSSLStatus(RetailSSLStatusEventParams *e) override;
};

int validatorEventCallback(void *context, int eventId, int paramCount, void **params, int *lengths);
int retailEventCallback(void *context, int eventId, int paramCount, void **params, int *lengths);
