// A rich-text editor of another program, for the end-to-end paste test: a
// stock QTextEdit that takes rich text, at the given place. It prints "ready"
// once mapped, then after each change of its text what it holds: "image WxH"
// for each picture (a picture it could not load is 0x0), then "text " and
// its plain text with the pictures left out and newlines as "\n".
//
//   paste_editor X Y WIDTH HEIGHT
#include <QApplication>
#include <QImage>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

class PasteEditor : public QTextEdit {
public:
    PasteEditor() {
        setAcceptRichText(true);
        connect(this, &QTextEdit::textChanged, this, [this] { report(); });
    }

protected:
    void showEvent(QShowEvent* event) override {
        QTextEdit::showEvent(event);
        QTimer::singleShot(0, this, [] {
            std::printf("ready\n");
            std::fflush(stdout);
        });
    }

private:
    void report() {
        for (QTextBlock block = document()->begin(); block != document()->end(); block = block.next()) {
            for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
                const QTextCharFormat format = fragment.fragment().charFormat();
                if (!format.isImageFormat()) continue;
                const QVariant resource =
                    document()->resource(QTextDocument::ImageResource, QUrl(format.toImageFormat().name()));
                QImage image = resource.value<QImage>();
                if (image.isNull()) image.loadFromData(resource.toByteArray());
                std::printf("image %dx%d\n", image.width(), image.height());
            }
        }
        QString text = toPlainText();
        text.remove(QChar::ObjectReplacementCharacter);
        text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        std::printf("text %s\n", text.toUtf8().constData());
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: paste_editor X Y WIDTH HEIGHT\n");
        return 2;
    }
    PasteEditor editor;
    editor.setWindowTitle(QStringLiteral("paste editor"));
    editor.setGeometry(std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    editor.show();
    return application.exec();
}
