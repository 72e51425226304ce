// The reference bench/app_cost.mjs measures the application beside: a web engine window of the
// application's size showing a static page of 50 rows, as small as such a program gets.
#include <QApplication>
#include <QWebEngineView>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString rows;
    for (int i = 1; i <= 50; ++i)
        rows += QString("<li>Besprechung %1 · Mandant %2</li>").arg(i).arg(i % 7);
    QWebEngineView view;
    view.setHtml("<!doctype html><meta charset=utf-8><title>Referenz</title><ul>" + rows + "</ul>");
    view.resize(760, 640);
    view.show();
    return app.exec();
}
