#include "core/inspector/InspectorPHPBridge.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <QFile>

#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProjectAccount.h"
#include "core/foundation/SystemError.h"

namespace kiv::InspectorPHPBridge {

namespace {

/// How every bridge file begins, whatever its endpoint and token.
const QByteArray bridgeHeader = "<?php\n// KIV local development bridge.";

// The bridge runs inside the user's PHP processes: it must never throw into their code, and
// every event it builds stays within the receiver's limits (512 values, depth 8, 65 children,
// names of 1,024 bytes, 256,000 bytes of body).
const char *const bridgeTemplate = R"PHP(<?php
// KIV local development bridge. Keep this file out of production.
// require '/absolute/path/kiv-debug.php'; kiv_dump($value);

if (!function_exists('kiv_event')) {
    function kiv_snapshot_text(string $text, array &$budget, int $limit = 4096): string
    {
        $length = max(0, min(strlen($text), $limit, $budget['text']));
        $budget['text'] -= $length;
        return substr($text, 0, $length);
    }

    function kiv_snapshot($value, array &$budget, \SplObjectStorage $seen, int $depth = 0): array
    {
        if ($budget['nodes'] <= 0) {
            $budget['nodes']--;
            return ['type' => 'truncated', 'scalar' => 'Value-count limit reached'];
        }
        $budget['nodes']--;
        if ($value === null) {
            return ['type' => 'null'];
        }
        if (is_bool($value)) {
            return ['type' => 'bool', 'scalar' => $value ? 'true' : 'false'];
        }
        if (is_int($value)) {
            return ['type' => 'int', 'scalar' => (string) $value];
        }
        if (is_float($value)) {
            return ['type' => 'float', 'scalar' => (string) $value];
        }
        if (is_string($value)) {
            $text = kiv_snapshot_text($value, $budget);
            return ['type' => 'string', 'scalar' => $text, 'count' => strlen($value), 'truncated' => strlen($text) < strlen($value)];
        }
        if (is_resource($value)) {
            return ['type' => 'resource', 'scalar' => get_resource_type($value)];
        }
        if (!is_array($value) && !is_object($value)) {
            return ['type' => 'resource', 'scalar' => gettype($value)];
        }
        if ($depth >= 6) {
            return ['type' => 'truncated', 'scalar' => 'Depth limit reached'];
        }
        $node = ['type' => is_object($value) ? 'object' : 'array'];
        if (is_object($value)) {
            if ($seen->contains($value)) {
                return ['type' => 'reference', 'reference' => $seen[$value]];
            }
            $number = count($seen) + 1;
            $seen[$value] = $number;
            $node['className'] = kiv_snapshot_text(get_class($value), $budget, 200);
            $node['reference'] = $number;
            $members = (array) $value;
        } else {
            $members = $value;
        }
        $node['count'] = count($members);
        $node['children'] = [];
        foreach ($members as $key => $member) {
            if (count($node['children']) >= 64 || $budget['nodes'] <= 0 || $budget['text'] <= 0) {
                break;
            }
            $key = (string) $key;
            $entry = [];
            $visibility = null;
            $declaredBy = null;
            if (is_object($value)) {
                $visibility = 'public';
                if ($key !== '' && $key[0] === "\0") {
                    $parts = explode("\0", substr($key, 1), 2);
                    if (($parts[0] ?? '') === '*') {
                        $visibility = 'protected';
                    } else {
                        $visibility = 'private';
                        $declaredBy = kiv_snapshot_text($parts[0] ?? '', $budget, 200);
                    }
                    $key = $parts[1] ?? '';
                }
            }
            $entry['key'] = kiv_snapshot_text($key, $budget, 200);
            if ($visibility !== null) {
                $entry['visibility'] = $visibility;
            }
            if ($declaredBy !== null) {
                $entry['declaredBy'] = $declaredBy;
            }
            $entry['value'] = kiv_snapshot($member, $budget, $seen, $depth + 1);
            $node['children'][] = $entry;
        }
        $node['truncated'] = count($node['children']) < $node['count'];
        return $node;
    }

    function kiv_snapshot_plain(array $node)
    {
        $type = $node['type'] ?? 'null';
        switch ($type) {
            case 'null':
                return null;
            case 'bool':
                return ($node['scalar'] ?? '') === 'true';
            case 'int':
                return (int) ($node['scalar'] ?? 0);
            case 'float':
                $scalar = $node['scalar'] ?? '';
                return is_numeric($scalar) ? (float) $scalar : $scalar;
            case 'array':
            case 'object':
                $map = [];
                foreach ($node['children'] ?? [] as $entry) {
                    $name = $entry['key'];
                    if (isset($entry['visibility']) && $entry['visibility'] !== 'public') {
                        $name .= ' (' . $entry['visibility'] . ')';
                    }
                    $map[$name] = kiv_snapshot_plain($entry['value']);
                }
                if (!empty($node['truncated'])) {
                    $map['…'] = 'Capture limit reached';
                }
                if ($type === 'object') {
                    return ['class' => $node['className'] ?? '', 'properties' => $map];
                }
                return $map;
            case 'reference':
                return 'Reference #' . ($node['reference'] ?? 0);
            default:
                return $node['scalar'] ?? $type;
        }
    }

    function kiv_event(string $kind, $value): void
    {
        $trace = debug_backtrace(DEBUG_BACKTRACE_IGNORE_ARGS, 3);
        $caller = $trace[1] ?? $trace[0] ?? null;
        $budget = ['nodes' => 512, 'text' => 32000];
        $snapshot = kiv_snapshot($value, $budget, new \SplObjectStorage());
        $folder = getcwd();
        $event = [
            'kind' => $kind,
            'project' => $folder === false ? 'PHP' : basename($folder),
            'folder' => $folder === false ? null : $folder,
            'file' => $caller['file'] ?? null,
            'line' => $caller['line'] ?? null,
            'value' => kiv_snapshot_plain($snapshot),
            'snapshot' => $snapshot,
        ];
        $flags = JSON_PARTIAL_OUTPUT_ON_ERROR | JSON_INVALID_UTF8_SUBSTITUTE | JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES;
        $body = json_encode($event, $flags);
        if ($body === false || strlen($body) > 256000) {
            $notice = 'Value exceeded the 256 KB capture limit';
            $event['value'] = $notice;
            $event['snapshot'] = ['type' => 'truncated', 'scalar' => $notice];
            $body = json_encode($event, $flags);
            if ($body === false || strlen($body) > 256000) {
                return;
            }
        }
        kiv_send('@ENDPOINT@', '@TOKEN@', $body);
    }

    // One reply of the receiver on $socket: its body when the status is $status, else null.
    function kiv_reply($socket, int $status, float $deadline): ?string
    {
        $head = '';
        while (strpos($head, "\r\n\r\n") === false) {
            if (strlen($head) > 8192 || microtime(true) > $deadline || feof($socket)) {
                return null;
            }
            $line = @fgets($socket, 8192);
            if ($line === false) {
                return null;
            }
            $head .= $line;
        }
        if (!preg_match('~^HTTP/1\.[01] (\d{3}) ~', $head, $code) || (int) $code[1] !== $status) {
            return null;
        }
        $length = preg_match('~\r\nContent-Length: *(\d{1,4})\r\n~i', $head, $found) ? (int) $found[1] : 0;
        $body = '';
        while (strlen($body) < $length && microtime(true) <= $deadline && !feof($socket)) {
            $piece = @fread($socket, $length - strlen($body));
            if ($piece === false) {
                return null;
            }
            $body .= $piece;
        }
        return strlen($body) === $length ? $body : null;
    }

    // Sends the event to KIV's receiver alone. Before the token or the event leave, the listener
    // on the port must prove on this very connection that it holds the token too (an HMAC of a
    // fresh nonce and its port), so another account that listens there while KIV's capture is
    // stopped learns neither, and a receiver's answer relayed from another port proves nothing.
    function kiv_send(string $endpoint, string $token, string $body): void
    {
        $deadline = microtime(true) + 0.3;
        $host = parse_url($endpoint, PHP_URL_HOST) ?: '127.0.0.1';
        $port = (int) (parse_url($endpoint, PHP_URL_PORT) ?: 80);
        $path = parse_url($endpoint, PHP_URL_PATH) ?: '/events';
        $socket = @stream_socket_client('tcp://' . $host . ':' . $port, $errorNumber, $error, 0.3);
        if ($socket === false) {
            return;
        }
        stream_set_timeout($socket, 0, 300000);
        try {
            $nonce = bin2hex(random_bytes(16));
            $challenge = "GET /proof?nonce=$nonce HTTP/1.1\r\nHost: $host\r\n\r\n";
            if (@fwrite($socket, $challenge) !== strlen($challenge)) {
                return;
            }
            $proof = kiv_reply($socket, 200, $deadline);
            $expected = hash_hmac('sha256', "kiv-capture-proof $port $nonce", $token);
            if ($proof === null || !hash_equals($expected, strtolower($proof))) {
                return;
            }
            $request = "POST $path HTTP/1.1\r\nHost: $host\r\nContent-Type: application/json\r\n"
                . "X-KIV-Token: $token\r\nContent-Length: " . strlen($body) . "\r\nConnection: close\r\n\r\n";
            $sent = @fwrite($socket, $request . $body);
            if ($sent !== false) {
                kiv_reply($socket, 202, $deadline);
            }
        } catch (\Throwable $ignored) {
        } finally {
            @fclose($socket);
        }
    }

    function kiv_dump(...$values): void
    {
        foreach ($values as $value) {
            kiv_event('dump', $value);
        }
    }

    function kiv_dd(...$values): void
    {
        kiv_dump(...$values);
        exit(1);
    }

    // Call explicitly after Laravel boots to forward dump()/dd().
    function kiv_intercept_dumps(): void
    {
        if (class_exists(\Symfony\Component\VarDumper\VarDumper::class)) {
            \Symfony\Component\VarDumper\VarDumper::setHandler(function ($value) {
                kiv_dump($value);
            });
        }
    }

    // Call explicitly from a local-only service provider's boot() method.
    function kiv_capture_laravel(): void
    {
        static $registered = false;
        if ($registered || !class_exists(\Illuminate\Support\Facades\Event::class)) {
            return;
        }
        $registered = true;
        $withoutQuery = function ($url) {
            return explode('?', (string) $url, 2)[0];
        };
        \Illuminate\Support\Facades\Event::listen(\Illuminate\Database\Events\QueryExecuted::class, function ($event) {
            kiv_event('query', ['sql' => $event->sql, 'bindings' => $event->bindings, 'milliseconds' => $event->time]);
        });
        \Illuminate\Support\Facades\Event::listen(\Illuminate\Log\Events\MessageLogged::class, function ($event) {
            kiv_event('log', ['level' => $event->level, 'message' => $event->message, 'context' => $event->context]);
        });
        \Illuminate\Support\Facades\Event::listen(\Illuminate\Queue\Events\JobProcessed::class, function ($event) {
            kiv_event('job', ['name' => $event->job->resolveName(), 'connection' => $event->connectionName]);
        });
        if (class_exists(\Illuminate\Support\Facades\View::class)) {
            \Illuminate\Support\Facades\View::composer('*', function ($view) {
                kiv_event('view', ['name' => $view->getName(), 'path' => $view->getPath(), 'data_keys' => array_keys($view->getData())]);
            });
        }
        \Illuminate\Support\Facades\Event::listen(\Illuminate\Foundation\Http\Events\RequestHandled::class, function ($event) {
            kiv_event('http', ['direction' => 'incoming', 'method' => $event->request->getMethod(), 'url' => $event->request->url(), 'status' => $event->response->getStatusCode()]);
        });
        \Illuminate\Support\Facades\Event::listen(\Illuminate\Http\Client\Events\ResponseReceived::class, function ($event) use ($withoutQuery) {
            kiv_event('http', ['direction' => 'outgoing', 'method' => $event->request->method(), 'url' => $withoutQuery($event->request->url()), 'status' => $event->response->status()]);
        });
        \Illuminate\Support\Facades\Event::listen(\Illuminate\Http\Client\Events\ConnectionFailed::class, function ($event) use ($withoutQuery) {
            kiv_event('http', ['direction' => 'outgoing', 'method' => $event->request->method(), 'url' => $withoutQuery($event->request->url()), 'error' => 'Connection failed']);
        });
    }
}
)PHP";

QString escapedForPHP(QString text)
{
    // Backslashes first, so an input ending in one cannot undo the escape of the closing quote.
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return text;
}

} // namespace

QString source(const QString &endpoint, const QString &token)
{
    QString text = QString::fromUtf8(bridgeTemplate);
    text.replace(QStringLiteral("@TOKEN@"), escapedForPHP(token));
    text.replace(QStringLiteral("@ENDPOINT@"), escapedForPHP(endpoint));
    return text;
}

void save(const QString &text, const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat entry = {};
    if (lstat(encoded.constData(), &entry) != 0) {
        if (errno != ENOENT) {
            throwSystemError(errno, path);
        }
    } else {
        if (!S_ISREG(entry.st_mode)) {
            throw KIVError(
                QStringLiteral("Save the PHP bridge to a regular file. KIV does not replace folders, "
                               "links or devices."));
        }
        const FileDescriptor file(open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.isOpen()) {
            throwSystemError(errno, path);
        }
        if (!file.readUpTo(bridgeHeader.size(), path).startsWith(bridgeHeader)) {
            throw KIVError(
                QStringLiteral("%1 is not a KIV PHP bridge file, so KIV did not replace it. Choose "
                               "another file.")
                    .arg(path));
        }
    }
    FileCommit::writeAtomically(path, text.toUtf8(), 0600);
    // A root KIV runs the project's PHP as another account, which alone is let read it.
    ProjectAccount::letRead(path);
}

QString shellQuote(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace kiv::InspectorPHPBridge
