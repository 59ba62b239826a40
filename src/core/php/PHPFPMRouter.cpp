// The router script every request of a PHP site runs first.
#include "core/php/PHPFPMConfiguration.h"

#include "core/serving/SiteResponsePolicy.h"

namespace kiv::PHPFPMConfiguration {

namespace {

// Kept compatible with PHP 7.4: a site may run any installed runtime. The routing runs inside a
// closure so that none of its variables reach the site's code, and the chosen script is
// required at the top level so that it runs in the global scope as it would on its own.
const char *const routerText = R"php(<?php
// KIV router: every request of this site runs this script first.
require (static function () {
    clearstatcache(true);

    $finish = static function ($status, $body = '', array $headers = []) {
        http_response_code($status);
        foreach ($headers as $header) {
            header($header);
        }
        if ($body !== '') {
            header('Content-Type: text/plain; charset=utf-8');
            header('Content-Length: ' . strlen($body));
            echo $body;
        }
        exit;
    };
    $forbidden = static function () use ($finish) {
        $finish(403, 'Forbidden');
    };
    $decode = static function ($name) {
        $value = isset($_SERVER[$name]) ? $_SERVER[$name] : null;
        if (!is_string($value)) {
            return null;
        }
        $bytes = base64_decode($value, true);
        return $bytes === false ? null : $bytes;
    };
    $hasDotSegment = static function ($text) {
        return preg_match('#(^|/)\.#', $text) === 1;
    };
    // Certificate challenges and security.txt live below /.well-known/; every other dot
    // segment is hidden.
    $isHidden = static function ($relative) use ($hasDotSegment) {
        if (strncmp($relative, '/.well-known/', 13) === 0) {
            $relative = substr($relative, 12);
        }
        return $hasDotSegment($relative);
    };
    // Secrets a project folder holds: Composer's files and credentials, private keys, dumps,
    // databases, logs, keys and Composer's vendor folder, the one below `$base` that holds its autoload.php (the
    // assets packages publish to public/vendor/ are served). They are judged on files and
    // folders that exist: a route of the site's front controller may look like one (/vendor/42,
    // /api/export.log).
    $isSecret = static function ($relative, $base) {
        return (preg_match('#^/(vendor)(/|$)#i', $relative, $vendor) === 1
                && is_file($base . '/' . $vendor[1] . '/autoload.php'))
            || preg_match('#@SECRET_FILES@#i', $relative) === 1;
    };

    // The folder the site started on, by its device and inode: a link or another folder put in
    // its place while the site runs is never served.
    $resolveStarted = static function ($pathName, $identityName) use ($decode) {
        $folder = $decode($pathName);
        $resolved = ($folder === null || $folder === '') ? false : realpath($folder);
        $status = $resolved === false ? false : @stat($resolved);
        if ($status === false || !isset($_SERVER[$identityName])
            || $status['dev'] . ':' . $status['ino'] !== (string) $_SERVER[$identityName]) {
            return false;
        }
        return $resolved;
    };

    $root = $resolveStarted('KIV_DOCUMENT_ROOT_B64', 'KIV_DOCUMENT_ROOT_IDENTITY');
    $uri = isset($_SERVER['REQUEST_URI']) ? (string) $_SERVER['REQUEST_URI'] : '/';
    $query = strpos($uri, '?');
    $path = rawurldecode($query === false ? $uri : substr($uri, 0, $query));
    if ($root === false) {
        $finish(503, 'Project folder unavailable');
    }
    if (isset($_SERVER['KIV_HEALTH_PATH']) && $path === $_SERVER['KIV_HEALTH_PATH']) {
        $finish(204);
    }
    if (strpos($path, "\0") !== false || strpos($path, '\\') !== false || $isHidden($path)) {
        $forbidden();
    }
    $storage = $resolveStarted('KIV_STORAGE_ROOT_B64', 'KIV_STORAGE_ROOT_IDENTITY');

    $inside = static function ($file) use ($root, $storage, $path, $hasDotSegment, $isHidden, $isSecret) {
        if ($file === false) {
            return false;
        }
        if ($file === $root || strncmp($file, $root . '/', strlen($root) + 1) === 0) {
            $relative = (string) substr($file, strlen($root));
            return !$isHidden($relative) && !$isSecret($relative, $root);
        }
        if ($storage === false || strncmp($path, '/storage/', 9) !== 0
            || strncmp($file, $storage . '/', strlen($storage) + 1) !== 0) {
            return false;
        }
        $relative = (string) substr($file, strlen($storage));
        $extension = strtolower(pathinfo($file, PATHINFO_EXTENSION));
        return !$hasDotSegment($relative) && !$isSecret($relative, $storage)
            && !in_array($extension, ['php', 'phtml', 'phar'], true);
    };
    $resolve = static function ($relative) use ($root) {
        return realpath($root . '/' . ltrim($relative, '/'));
    };

    $file = $resolve($path);
    if ($file !== false && (!$inside($file) || $isSecret($path, $root))) {
        $forbidden();
    }
    $scriptName = $path;
    $pathInfo = '';
    if ($file === false && preg_match('#^(.+?\.php)(/.*)$#i', $path, $parts) === 1) {
        $candidate = $resolve($parts[1]);
        if ($candidate !== false && (!$inside($candidate) || $isSecret($parts[1], $root))) {
            $forbidden();
        }
        if ($candidate !== false && is_file($candidate)) {
            $file = $candidate;
            $scriptName = $parts[1];
            $pathInfo = $parts[2];
        }
    }
    if ($file !== false && is_dir($file)) {
        foreach (['index.php', 'index.html', 'index.htm'] as $index) {
            $candidate = realpath($file . '/' . $index);
            if ($candidate !== false && !$inside($candidate)) {
                $forbidden();
            }
            if ($candidate !== false && is_file($candidate)) {
                $file = $candidate;
                $scriptName = rtrim($path, '/') . '/' . $index;
                break;
            }
        }
    }

    $method = isset($_SERVER['REQUEST_METHOD']) ? (string) $_SERVER['REQUEST_METHOD'] : 'GET';
    $readOnly = $method === 'GET' || $method === 'HEAD';
    $blocked = ['phtml', 'pht', 'phar', 'phps', 'php3', 'php4', 'php5', 'php7', 'php8', 'inc', 'env', 'ini'];

    if ($file !== false && is_dir($file)
        && isset($_SERVER['KIV_DIRECTORY_LISTING']) && $_SERVER['KIV_DIRECTORY_LISTING'] === '1') {
        if (!$readOnly) {
            $finish(405, '', ['Allow: GET, HEAD']);
        }
        $handle = @opendir($file);
        if ($handle === false) {
            $forbidden();
        }
        $names = [];
        while (count($names) < 1000 && ($name = readdir($handle)) !== false) {
            if ($name !== '' && $name[0] !== '.') {
                $names[] = $name;
            }
        }
        closedir($handle);
        natcasesort($names);
        $escape = static function ($text) {
            return htmlspecialchars($text, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8');
        };
        $segments = array_values(array_filter(explode('/', $path), 'strlen'));
        $base = implode('/', array_map('rawurlencode', $segments));
        $rows = '';
        foreach ($names as $name) {
            $candidate = realpath($file . '/' . $name);
            if ($candidate === false || !$inside($candidate) || preg_match('/[\x00-\x1f\x7f]/', $name) === 1) {
                continue;
            }
            $isFolder = is_dir($candidate);
            $extension = strtolower(pathinfo($candidate, PATHINFO_EXTENSION));
            if ((!$isFolder && !is_file($candidate)) || $extension === 'php' || in_array($extension, $blocked, true)) {
                continue;
            }
            $suffix = $isFolder ? '/' : '';
            $link = '/' . ($base !== '' ? $base . '/' : '') . rawurlencode($name) . $suffix;
            $rows .= '<li><a href="' . $escape($link) . '">' . $escape($name . $suffix) . '</a></li>';
        }
        $title = $escape($path);
        $body = '<!doctype html><html><head><meta charset="utf-8"><title>Index of ' . $title
            . '</title></head><body><h1>Index of ' . $title . '</h1><ul>' . $rows . '</ul></body></html>';
        http_response_code(200);
        header('Content-Type: text/html; charset=utf-8');
        header('X-Content-Type-Options: nosniff');
        header('Content-Length: ' . strlen($body));
        if ($method !== 'HEAD') {
            echo $body;
        }
        exit;
    }

    if ($file !== false && is_file($file) && strtolower(pathinfo($file, PATHINFO_EXTENSION)) !== 'php') {
        $extension = strtolower(pathinfo($file, PATHINFO_EXTENSION));
        // A PHP source or a database under a name that hides it (wp-config.bak) is never sent.
        $head = @file_get_contents($file, false, null, 0, @PRIVATE_CONTENT_BYTES@);
        if (in_array($extension, $blocked, true) || $head === false
            || preg_match('~@PRIVATE_CONTENT@~i', $head) === 1) {
            $forbidden();
        }
        if (!$readOnly) {
            $finish(405, '', ['Allow: GET, HEAD']);
        }
        $types = [
            'html' => 'text/html; charset=utf-8', 'htm' => 'text/html; charset=utf-8',
            'css' => 'text/css; charset=utf-8', 'js' => 'text/javascript; charset=utf-8',
            'mjs' => 'text/javascript; charset=utf-8', 'json' => 'application/json',
            'svg' => 'image/svg+xml', 'wasm' => 'application/wasm', 'txt' => 'text/plain; charset=utf-8',
            'woff' => 'font/woff', 'woff2' => 'font/woff2',
        ];
        $type = 'application/octet-stream';
        if (isset($types[$extension])) {
            $type = $types[$extension];
        } elseif (function_exists('mime_content_type')) {
            $detected = @mime_content_type($file);
            if (is_string($detected) && $detected !== '') {
                $type = $detected;
            }
        }
        $size = (int) filesize($file);
        $modified = (int) filemtime($file);
        $tag = '"' . dechex($modified) . '-' . dechex($size) . '"';
        header('Content-Type: ' . $type);
        header('X-Content-Type-Options: nosniff');
        header('ETag: ' . $tag);
        header('Last-Modified: ' . gmdate('D, d M Y H:i:s', $modified) . ' GMT');
        header('Accept-Ranges: bytes');
        if (isset($_SERVER['HTTP_IF_NONE_MATCH']) && $_SERVER['HTTP_IF_NONE_MATCH'] === $tag) {
            http_response_code(304);
            exit;
        }
        $start = 0;
        $end = $size - 1;
        if (isset($_SERVER['HTTP_RANGE'])) {
            $unsatisfiable = static function () use ($size) {
                header('Content-Range: bytes */' . $size);
                http_response_code(416);
                exit;
            };
            if (preg_match('/^bytes=(\d*)-(\d*)$/', (string) $_SERVER['HTTP_RANGE'], $range) !== 1
                || ($range[1] === '' && $range[2] === '')) {
                $unsatisfiable();
            }
            if ($range[1] === '') {
                $start = max(0, $size - (int) $range[2]);
            } else {
                $start = (int) $range[1];
                if ($range[2] !== '') {
                    $end = min($end, (int) $range[2]);
                }
            }
            if ($start > $end || $start >= $size) {
                $unsatisfiable();
            }
            http_response_code(206);
            header('Content-Range: bytes ' . $start . '-' . $end . '/' . $size);
        }
        $length = max(0, $end - $start + 1);
        header('Content-Length: ' . $length);
        if ($method !== 'HEAD' && $length > 0) {
            $handle = fopen($file, 'rb');
            if ($handle !== false) {
                fseek($handle, $start);
                while ($length > 0 && !feof($handle)) {
                    $piece = fread($handle, min(65536, $length));
                    if ($piece === false || $piece === '') {
                        break;
                    }
                    echo $piece;
                    $length -= strlen($piece);
                }
                fclose($handle);
            }
        }
        exit;
    }

    if ($file === false || !is_file($file)) {
        $name = isset($_SERVER['KIV_FRONT_CONTROLLER']) ? (string) $_SERVER['KIV_FRONT_CONTROLLER'] : 'index.php';
        $file = realpath($root . '/' . $name);
        $scriptName = '/' . $name;
        if ($file !== false && !$inside($file)) {
            $forbidden();
        }
        if ($file === false || !is_file($file)) {
            $finish(404, 'Not Found');
        }
    }

    $remote = isset($_SERVER['REMOTE_ADDR']) ? $_SERVER['REMOTE_ADDR'] : '';
    if (($remote === '127.0.0.1' || $remote === '::1')
        && isset($_SERVER['HTTP_X_FORWARDED_PROTO']) && $_SERVER['HTTP_X_FORWARDED_PROTO'] === 'https') {
        $_SERVER['HTTPS'] = 'on';
        $_SERVER['REQUEST_SCHEME'] = 'https';
        $host = isset($_SERVER['HTTP_HOST']) ? (string) $_SERVER['HTTP_HOST'] : 'localhost';
        $port = parse_url('https://' . $host, PHP_URL_PORT);
        $_SERVER['SERVER_PORT'] = $port ? (string) $port : '443';
    }
    $_SERVER['DOCUMENT_ROOT'] = $root;
    $_SERVER['SCRIPT_FILENAME'] = $file;
    $_SERVER['SCRIPT_NAME'] = $scriptName;
    $_SERVER['PHP_SELF'] = $scriptName . $pathInfo;
    if ($pathInfo !== '') {
        $_SERVER['PATH_INFO'] = $pathInfo;
    } else {
        unset($_SERVER['PATH_INFO']);
    }
    chdir(dirname($file));
    return $file;
})();
)php";

} // namespace

const QString &router()
{
    // The secret names are the static server's own list, so every kind of site refuses the same.
    static const QString text =
        QString::fromUtf8(routerText)
            .replace(QStringLiteral("@SECRET_FILES@"), SiteResponsePolicy::secretFilePattern())
            .replace(QStringLiteral("@PRIVATE_CONTENT@"), SiteResponsePolicy::privateContentPattern())
            .replace(QStringLiteral("@PRIVATE_CONTENT_BYTES@"),
                     QString::number(SiteResponsePolicy::privateContentHeadBytes));
    return text;
}

} // namespace kiv::PHPFPMConfiguration
