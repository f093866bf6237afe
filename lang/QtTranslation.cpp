#include "QtTranslation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

namespace {

// The translator of the last call, owned by the application object; null
// when Qt speaks its built-in English.
QPointer<QTranslator> InstalledTranslator;

// The locale of Qt's catalogue for a language code; empty for English.
QString QtLocaleFor(const QString& langCode)
{
    if (langCode.isEmpty() || langCode == QLatin1String("chs"))
        return QStringLiteral("zh_CN");
    if (langCode == QLatin1String("cht"))
        return QStringLiteral("zh_TW");
    return {};
}

} // namespace

void ApplyQtTranslation(const QString& langCode)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    if (InstalledTranslator) {
        QCoreApplication::removeTranslator(InstalledTranslator);
        delete InstalledTranslator;
    }

    const QString locale = QtLocaleFor(langCode);
    if (locale.isEmpty())
        return;
    auto* translator = new QTranslator(application);
    // qtbase holds the texts of Qt's widgets and dialogs.
    if (!translator->load(QStringLiteral("qtbase_") + locale,
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return;
    }
    QCoreApplication::installTranslator(translator);
    InstalledTranslator = translator;
}
