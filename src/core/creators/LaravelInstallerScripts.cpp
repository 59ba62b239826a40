// The two PHP texts a creation runs: the runtime check and the driver of the installer's `new`
// command.
#include "core/creators/LaravelInstaller.h"

namespace kiv {

QString LaravelInstaller::phpCheckScript()
{
    return QStringLiteral(
        "if (PHP_VERSION_ID < 80200) { fwrite(STDERR, 'Laravel installer requires PHP 8.2 or newer.'); "
        "exit(1); } "
        "foreach "
        "(['ctype','curl','dom','fileinfo','filter','hash','mbstring','openssl','pdo_sqlite','session',"
        "'tokenizer','xml'] as $extension) { if (!extension_loaded($extension)) { fwrite(STDERR, 'Enable the "
        "'."
        "$extension.' PHP extension before creating a Laravel project.'); exit(1); } } echo PHP_VERSION;");
}

QString LaravelInstaller::driverScript()
{
    // The installer is loaded from its private copy and run through a subclass: it must not
    // report the installation anywhere, must not hand the project to another local PHP tool, must
    // use the creation's own PHP and Composer, and must not hide a failed setup step.
    const QStringList lines{
        QStringLiteral(R"(<?php)"),
        QStringLiteral(R"($installer = $argv[1];)"),
        QStringLiteral(R"(require $installer.'/vendor/autoload.php';)"),
        QStringLiteral(R"(// A desktop operation must not inherit an agent host's automatic CLI rewriting.)"),
        QStringLiteral(
            R"(foreach (array_merge(array_keys(\Laravel\AgentDetector\AgentDetector::AGENT_ENV_VARS), ['AI_AGENT']) as $key) {)"),
        QStringLiteral(R"(    putenv($key); unset($_SERVER[$key], $_ENV[$key]);)"),
        QStringLiteral(R"(})"),
        QStringLiteral(R"(array_splice($argv, 1, 1);)"),
        QStringLiteral(R"($_SERVER['argv'] = $argv;)"),
        QStringLiteral(R"($_SERVER['argc'] = count($argv);)"),
        QStringLiteral(R"(final class KIVNewCommand extends \Laravel\Installer\Console\NewCommand {)"),
        QStringLiteral(R"(    protected function pingNewInstallUrl(): void {})"),
        QStringLiteral(R"(    public function isParkedOnRuruOrValet(string $directory) { return false; })"),
        QStringLiteral(R"(    protected function runOnValetOrRuru(string $command) { return false; })"),
        QStringLiteral(
            R"(    protected function findComposer() { return escapeshellarg(PHP_BINARY).' '.escapeshellarg(getenv('KIV_COMPOSER_PATH')); })"),
        QStringLiteral(
            R"(    protected function runCommands($commands, \Symfony\Component\Console\Input\InputInterface $input,)"),
        QStringLiteral(
            R"(        \Symfony\Component\Console\Output\OutputInterface $output, ?string $workingPath = null,)"),
        QStringLiteral(R"(        array $env = [], ?string $taskLabel = null) {)"),
        QStringLiteral(
            R"(        $process = parent::runCommands($commands, $input, $output, $workingPath, $env, $taskLabel);)"),
        QStringLiteral(R"(        if (!$process->isSuccessful()) {)"),
        QStringLiteral(
            R"(            throw new \RuntimeException('Laravel setup failed: '.trim($process->getErrorOutput()."\n".$process->getOutput()));)"),
        QStringLiteral(R"(        })"),
        QStringLiteral(R"(        return $process;)"),
        QStringLiteral(R"(    })"),
        QStringLiteral(R"(})"),
        QStringLiteral(R"($app = new \Symfony\Component\Console\Application('KIV Laravel', ')") + version +
            QStringLiteral("');"),
        QStringLiteral(
            R"(if (method_exists($app, 'addCommand')) { $app->addCommand(new KIVNewCommand()); })"),
        QStringLiteral(R"(else { $app->add(new KIVNewCommand()); })"),
        QStringLiteral(R"(exit($app->run(new \Symfony\Component\Console\Input\ArgvInput($argv)));)"),
    };
    return lines.join(u'\n');
}

} // namespace kiv
