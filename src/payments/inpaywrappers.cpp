/*
 * Bridges the C callbacks of the payment library to Qt objects. Each wrapper hands its own pointer
 * to the library at creation and gets it back as the callback's context. The callback then unpacks
 * the untyped parameter array into an event struct and calls the object's handler, which emits a
 * signal or logs. What the handler returns goes back to the library as the callback's result.
 */
#include "payments/inpaywrappers.h"

#include <QDebug>

#include "payments/sdk/inpay.h"

int validatorEventCallback(void *context, int eventId, int paramCount, void **params, int *lengths)
{
    Q_UNUSED(paramCount)
    Q_UNUSED(lengths)
    auto *v = static_cast<CardValidator *>(context);
    // Error is the one event forwarded here; others return 0 without reaching the object.
    if (!v || eventId != INPAY_EVENT_ERROR)
        return 0;
    CardValidatorErrorEventParams e;
    e.param0 = params ? params[0] : nullptr;
    e.param1 = params ? params[1] : nullptr;
    return v->handleError(&e);
}

int retailEventCallback(void *context, int eventId, int paramCount, void **params, int *lengths)
{
    Q_UNUSED(paramCount)
    auto *r = static_cast<Retail *>(context);
    if (!r || !params)
        return 0;
    switch (eventId) {
    case INPAY_EVENT_ERROR: {
        RetailErrorEventParams e;
        e.param0 = params[0];
        e.param1 = params[1];
        return r->handleError(&e);
    }
    case INPAY_EVENT_SSL_SERVER_AUTH: {
        RetailSSLServerAuthenticationEventParams e;
        e.certificate = static_cast<const char *>(params[0]);
        e.subject = static_cast<const char *>(params[1]);
        e.issuer = static_cast<const char *>(params[2]);
        e.problems = static_cast<const char *>(params[3]);
        e.accept = inPayToInt(params[4]);
        // The length comes from the slot of params[0], the certificate itself, and is 0 when no
        // lengths are passed.
        e.certificateLength = lengths ? lengths[0] : 0;
        const int result = r->handleSSLServerAuthentication(&e);
        // The struct is a local copy, so a handler's decision reaches the library only through
        // this write, which must follow the handler call.
        params[4] = const_cast<void *>(inPayInt(e.accept));
        return result;
    }
    case INPAY_EVENT_SSL_STATUS: {
        RetailSSLStatusEventParams e;
        e.message = static_cast<const char *>(params[0]);
        return r->handleSSLStatus(&e);
    }
    default:
        return 0;
    }
}

CardValidator::CardValidator() : QObject(nullptr)
{
    m_ctl = InPay_CardValidator_Create(&validatorEventCallback, this);
}

CardValidator::~CardValidator()
{
    if (m_ctl)
        InPay_CardValidator_Destroy(m_ctl);
    m_ctl = nullptr;
}

int CardValidator::handleError(CardValidatorErrorEventParams *e)
{
    // The event lives on the callback's stack: slots must be connected directly and must not keep
    // the pointer. A result they set is read right after.
    Q_EMIT Error(e);
    return e->result;
}

Retail::Retail() : QObject(nullptr)
{
    m_ctl = InPay_Retail_Create(&retailEventCallback, this);
}

Retail::~Retail()
{
    if (m_ctl)
        InPay_Retail_Destroy(m_ctl);
    m_ctl = nullptr;
}

int Retail::handleError(RetailErrorEventParams *e)
{
    Q_EMIT Error(e);
    return e->result;
}

int Retail::handleSSLServerAuthentication(RetailSSLServerAuthenticationEventParams *e)
{
    Q_EMIT SSLServerAuthentication(e);
    return e->result;
}

int Retail::handleSSLStatus(RetailSSLStatusEventParams *e)
{
    Q_EMIT SSLStatus(e);
    return e->result;
}

int ZaVovovo::handleSSLServerAuthentication(RetailSSLServerAuthenticationEventParams *e)
{
    // The flag is only read here: a certificate arriving with 0 is logged, 1 is returned and the
    // flag stays 0.
    if (e->accept)
        return 0;
    qDebug() << "Server provided the following certificate:\nIssuer: ";
    qDebug() << QString::fromLatin1(e->issuer);
    qDebug() << "Subject: ";
    qDebug() << QString::fromLatin1(e->subject);
    qDebug() << "The following problems have been determined for this certificate:";
    qDebug() << QString::fromLatin1(e->problems);
    return 1;
}

int ZaVovovo::handleSSLStatus(RetailSSLStatusEventParams *e)
{
    qDebug() << QString::fromLatin1(e->message);
    return 0;
}
