# The local shop's sample bootstrap, served for every installer launcher. It
# does what a real bootstrap does before installing (checks the package the
# launcher names, redeems the install ticket) and then only shows what it
# would install: nothing is installed or configured.
#   ChatGPT launchers: -Mode codex -ProductName -PackageUrl -ExpectedSha256, and
#                      -SkipAuth or -InstallTicket.
#   VS Code / Claude Desktop launchers: no arguments, the ticket in
#                      QUORVEL_CLAUDE_TICKET.
# The launcher names its origin in QUORVEL_INSTALLER_ORIGIN.
param(
    [string]$Mode = '',
    [string]$ProductName = '',
    [string]$PackageUrl = '',
    [string]$ExpectedSha256 = '',
    [switch]$SkipAuth,
    [string]$InstallTicket = ''
)
$ErrorActionPreference = 'Stop'
$origin = $env:QUORVEL_INSTALLER_ORIGIN

Write-Host '[sample] Local shop sample bootstrap: nothing will be installed.'
if ($Mode -eq 'codex') {
    Write-Host ('[sample] Product: ' + $ProductName)
    $ticket = $InstallTicket
    $package = Join-Path ([IO.Path]::GetTempPath()) ('Quorvel-Sample-' + [guid]::NewGuid().ToString('N') + '.zip')
    try {
        Invoke-WebRequest -UseBasicParsing -Uri $PackageUrl -OutFile $package -TimeoutSec 60
        $digest = (Get-FileHash -LiteralPath $package -Algorithm SHA256).Hash
        if ($digest -ne $ExpectedSha256) {
            Write-Host '[sample] Package SHA256 does not match the launcher: a real bootstrap stops here.'
            exit 3
        }
        Write-Host ('[sample] Package verified: ' + $PackageUrl + ' (' + (Get-Item -LiteralPath $package).Length + ' bytes)')
    } finally {
        if (Test-Path -LiteralPath $package) { Remove-Item -LiteralPath $package -Force }
    }
} else {
    Write-Host '[sample] Product: VS Code + Claude Code or Claude Desktop (see the window title)'
    $ticket = $env:QUORVEL_CLAUDE_TICKET
}

if ([string]::IsNullOrEmpty($ticket)) {
    Write-Host '[sample] No install ticket: a real bootstrap installs without configuring an API.'
    exit 0
}
$body = '{"ticket":"' + $ticket + '"}'
try {
    $answer = Invoke-WebRequest -UseBasicParsing -Method Post -Uri ($origin + '/installer-api/redeem') `
        -ContentType 'application/json' -Body $body -TimeoutSec 30
    $key = (ConvertFrom-Json $answer.Content).apiKey
    # The key itself is never shown.
    Write-Host ('[sample] Ticket redeemed: an API key of ' + $key.Length + ' characters would be configured.')
    exit 0
} catch {
    Write-Host '[sample] The ticket could not be redeemed (expired or already used).'
    exit 4
}
