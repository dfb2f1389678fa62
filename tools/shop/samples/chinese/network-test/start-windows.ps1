# Sample start script of the local shop's Chinese initialization packages. It
# changes nothing: it says what the real package would do and ends with the
# code in QUORVEL_SAMPLE_EXIT (0 when unset), so both outcomes can be tried.
$ErrorActionPreference = 'Stop'
$architecture = Get-Content -LiteralPath (Join-Path $PSScriptRoot 'architecture.txt') -Raw
Write-Host "Sample initialization package for $($architecture.Trim())."
Write-Host 'The real package would switch the Codex interface to Simplified Chinese here; nothing was changed.'
$code = 0
if ($env:QUORVEL_SAMPLE_EXIT) { $code = [int]$env:QUORVEL_SAMPLE_EXIT }
Write-Host "Exit code: $code"
exit $code
