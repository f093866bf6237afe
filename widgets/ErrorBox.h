#pragma once

#include <QObject>
#include <QString>

#include <exception>
#include <utility>

// The one place where an error raised by an event handler becomes the
// application's error box. After the box is closed the program goes on with
// the next event; no exception ever crosses Qt's event loop.

// Shows message in the standard error box (plain text, OK button).
void ShowException(const QString& message);

// Runs handler; an exception it raises is shown in the error box. Anything
// that is not a std::exception is shown with an empty message.
template <typename F>
void RunHandler(F&& handler) noexcept
{
    try {
        std::forward<F>(handler)();
    } catch (const std::exception& error) {
        ShowException(QString::fromUtf8(error.what()));
    } catch (...) {
        ShowException(QString());
    }
}

// Connects signal of sender to handler, run through RunHandler.
template <typename Sender, typename Signal, typename F>
QMetaObject::Connection ConnectHandler(Sender* sender, Signal signal, QObject* context, F handler)
{
    return QObject::connect(sender, signal, context,
                            [handler = std::move(handler)](auto&&...) { RunHandler(handler); });
}
