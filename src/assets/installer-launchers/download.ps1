#quorvel-download: the launcher's bootstrap, fetched and checked before anything runs.
# The launcher passes QUORVEL_URL (without query), QUORVEL_VERSION,
# QUORVEL_BOOTSTRAP (where the checked script goes) and QUORVEL_BOOTSTRAP_SHA256.
# curl.exe from System32 first, then PowerShell's web request; three tries
# each, two seconds apart. Exit code 0 only with the verified file in place.
$ErrorActionPreference = 'Stop'
try {
    [Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12
} catch {
    Write-Host '[download] TLS 1.2 could not be enabled.'
}

$target = $env:QUORVEL_BOOTSTRAP
$part = $target + '.part'
$expected = $env:QUORVEL_BOOTSTRAP_SHA256

function Get-QuorvelDownloadUrl {
    # A fresh value each time, so no cache in between answers an old copy.
    return $env:QUORVEL_URL + '?v=' + $env:QUORVEL_VERSION + '&cb=' + [guid]::NewGuid().ToString('N')
}

function Test-QuorvelDownload {
    if (-not (Test-Path -LiteralPath $part -PathType Leaf)) { return 'FILE_MISSING' }
    if ((Get-Item -LiteralPath $part).Length -eq 0) { return 'FILE_EMPTY' }
    $actual = (Get-FileHash -LiteralPath $part -Algorithm SHA256).Hash
    # -ne compares without regard to case.
    if ($actual -ne $expected) { return 'SHA256_MISMATCH' }
    return ''
}

function Remove-QuorvelPart {
    if (Test-Path -LiteralPath $part) { Remove-Item -LiteralPath $part -Force }
}

$methods = @()
$curl = ''
if ($env:SystemRoot) {
    $curl = Join-Path (Join-Path $env:SystemRoot 'System32') 'curl.exe'
    if (Test-Path -LiteralPath $curl -PathType Leaf) { $methods += 'curl' }
}
$methods += 'web'

foreach ($method in $methods) {
    for ($attempt = 1; $attempt -le 3; $attempt++) {
        Remove-QuorvelPart
        $url = Get-QuorvelDownloadUrl
        $fetched = $false
        try {
            if ($method -eq 'curl') {
                & $curl --fail --location --http1.1 --tlsv1.2 --silent --show-error --connect-timeout 15 --max-time 60 `
                    --speed-limit 64 --speed-time 20 --header 'Cache-Control: no-cache' --output $part $url
                $fetched = ($LASTEXITCODE -eq 0)
            } else {
                Invoke-WebRequest -UseBasicParsing -Uri $url -OutFile $part -TimeoutSec 60 `
                    -Headers @{ 'Cache-Control' = 'no-cache' }
                $fetched = $true
            }
        } catch {
            $fetched = $false
        }
        if ($fetched) {
            $problem = Test-QuorvelDownload
            if ($problem -eq '') {
                Move-Item -LiteralPath $part -Destination $target -Force
                Write-Host '[verify] Launcher SHA256 OK.'
                exit 0
            }
            Write-Host ('[verify] ' + $problem)
        }
        Remove-QuorvelPart
        Write-Host '[download] Connection interrupted or file verification failed. Retrying...'
        if ($attempt -lt 3) { Start-Sleep -Seconds 2 }
    }
}
Write-Host '[error] Launcher download failed. Check your network and run this launcher again. Installation has not started.'
exit 1
