# Every embedded lifecycle text must parse without errors and stay within what
# Windows PowerShell 5.1 understands: pwsh 7's parser accepts more, so the
# newer syntax and parameters are looked for in the tokens and the tree.
# Every other PowerShell file embedded from -Assets is held to the same rule.
param([string]$Texts = $env:KESTRIVE_LIFECYCLE_TEXTS, [string]$Assets)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'LifecycleTexts.ps1') -Folder $Texts

# Commands and parameters that Windows PowerShell 5.1 does not have.
$newerParameters = @{
    'ForEach-Object'         = @('Parallel', 'ThrottleLimit', 'AsJob', 'TimeoutSeconds', 'UseNewRunspace')
    'ConvertFrom-Json'       = @('AsHashtable', 'Depth', 'NoEnumerate', 'DateKind')
    'ConvertTo-Json'         = @('AsArray', 'EnumsAsStrings', 'EscapeHandling')
    'Invoke-WebRequest'      = @('SkipCertificateCheck', 'SkipHeaderValidation', 'Authentication', 'Resume',
                                 'MaximumRetryCount', 'RetryIntervalSec', 'SslProtocol', 'StatusCodeVariable',
                                 'ConnectionTimeoutSeconds', 'OperationTimeoutSeconds', 'SkipHttpErrorCheck')
    'Invoke-RestMethod'      = @('SkipCertificateCheck', 'SkipHeaderValidation', 'Authentication', 'Resume',
                                 'MaximumRetryCount', 'RetryIntervalSec', 'SslProtocol', 'StatusCodeVariable',
                                 'ResponseHeadersVariable', 'FollowRelLink', 'SkipHttpErrorCheck')
    'Get-Content'            = @('AsByteStream')
    'Set-Content'            = @('AsByteStream')
    'Add-Content'            = @('AsByteStream')
    'Select-String'          = @('Raw', 'NoEmphasis')
    'Test-Connection'        = @('TargetName', 'TcpPort', 'Traceroute', 'MtuSize', 'Repeat')
    'Get-ChildItem'          = @('FollowSymlink')
    'Start-Process'          = @('Environment')
    'Split-Path'             = @('Extension', 'LeafBase')
    'Join-Path'              = @('AdditionalChildPath')
}
$newerCommands = @('Get-Error', 'Join-String', 'Test-Json', 'ConvertFrom-Markdown', 'Get-Uptime',
    'Remove-Alias', 'Remove-Service', 'Clear-RecycleBin', 'Get-MarkdownOption')
$newerTokens = @('AndAnd', 'OrOr', 'QuestionQuestion', 'QuestionQuestionEquals', 'QuestionDot',
    'QuestionLBracket', 'Clean')

# A command that runs a program rather than PowerShell code: called through
# "&" on a path or variable, or named without being a cmdlet, alias or a
# function of the script.
function Test-NativeCommand {
    param([System.Management.Automation.Language.CommandAst]$Command, [string[]]$Functions)
    $name = $Command.GetCommandName()
    if ($null -eq $name) { return $Command.CommandElements[0] -isnot [System.Management.Automation.Language.ScriptBlockExpressionAst] }
    if ($Functions -contains $name) { return $false }
    $known = Get-Command -Name $name -CommandType Cmdlet, Alias, Function -ErrorAction SilentlyContinue
    return $null -eq $known
}

function Test-PowerShell51 {
    param([string]$Name, [string]$Text)
    $problems = New-Object System.Collections.Generic.List[string]
    $tokens = $null
    $errors = $null
    $ast = [System.Management.Automation.Language.Parser]::ParseInput($Text, [ref]$tokens, [ref]$errors)
    foreach ($e in $errors) { $problems.Add("${Name}:$($e.Extent.StartLineNumber): parse error: $($e.Message)") }
    foreach ($t in $tokens) {
        if ($newerTokens -contains [string]$t.Kind) {
            $problems.Add("${Name}:$($t.Extent.StartLineNumber): '$($t.Text)' needs PowerShell 7")
        }
    }
    $ternaries = $ast.FindAll({ param($n) $n.GetType().Name -eq 'TernaryExpressionAst' }, $true)
    foreach ($n in $ternaries) { $problems.Add("${Name}:$($n.Extent.StartLineNumber): ternary needs PowerShell 7") }
    $pipelineChains = $ast.FindAll({ param($n) $n.GetType().Name -eq 'PipelineChainAst' }, $true)
    foreach ($n in $pipelineChains) { $problems.Add("${Name}:$($n.Extent.StartLineNumber): && / || need PowerShell 7") }
    $commands = $ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.CommandAst] }, $true)
    $functions = @($ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.FunctionDefinitionAst] }, $true) |
            ForEach-Object { $_.Name })
    foreach ($command in $commands) {
        # Windows PowerShell 5.1 turns the first stderr line of a native
        # program merged into the output into an error, which stops a script
        # that stops on errors: such a program's streams are read apart.
        foreach ($redirection in $command.Redirections) {
            if ($redirection -isnot [System.Management.Automation.Language.MergingRedirectionAst]) { continue }
            if ([string]$redirection.FromStream -notin @('Error', 'All')) { continue }
            if (Test-NativeCommand $command $functions) {
                $problems.Add("${Name}:$($redirection.Extent.StartLineNumber): '$($redirection.Extent.Text)' on a native command")
            }
        }
        $commandName = $command.GetCommandName()
        if ($null -eq $commandName) { continue }
        if ($newerCommands -contains $commandName) {
            $problems.Add("${Name}:$($command.Extent.StartLineNumber): $commandName needs PowerShell 7")
        }
        foreach ($key in $newerParameters.Keys) {
            if ($key -ne $commandName) { continue }
            foreach ($element in $command.CommandElements) {
                if ($element -isnot [System.Management.Automation.Language.CommandParameterAst]) { continue }
                foreach ($newer in $newerParameters[$key]) {
                    if ($newer.StartsWith($element.ParameterName, [System.StringComparison]::OrdinalIgnoreCase)) {
                        $problems.Add("${Name}:$($element.Extent.StartLineNumber): -$($element.ParameterName) of $commandName needs PowerShell 7")
                    }
                }
            }
        }
    }
    return $problems
}

$problems = New-Object System.Collections.Generic.List[string]
$scripts = Get-LifecycleTexts
$scripts['maintenance/app-lifecycle.ps1'] = Get-LifecycleLibrary
if (-not [string]::IsNullOrEmpty($Assets)) {
    $root = (Resolve-Path -LiteralPath $Assets).Path
    foreach ($file in Get-ChildItem -LiteralPath $root -Recurse -File -Filter '*.ps1') {
        $name = $file.FullName.Substring($root.Length + 1).Replace('\', '/')
        if ($scripts.Contains($name)) { continue }
        $scripts[$name] = [System.IO.File]::ReadAllText($file.FullName, [System.Text.Encoding]::UTF8)
    }
}
foreach ($name in $scripts.Keys) {
    foreach ($p in @(Test-PowerShell51 -Name $name -Text $scripts[$name])) { $problems.Add($p) }
}
# The check itself must be able to fail: each newer form alone is reported,
# and plain 5.1 code is not.
$newer = @('$a = $b ?? 1', '$a ??= 1', 'Get-Item x && Get-Item y', 'Get-Item x || exit 1', '$x ? 1 : 2',
    '${a}?.Name', '${a}?[0]', '1..3 | ForEach-Object -Parallel { $_ }', 'ConvertFrom-Json -AsHash $t', 'Get-Error',
    '$v = (& $node --version 2>&1 | Out-String)', 'node.exe --version 2>&1', '& "C:\x\npm.cmd" install *>&1')
foreach ($snippet in $newer) {
    if (@(Test-PowerShell51 -Name 'probe' -Text $snippet).Count -eq 0) { $problems.Add("not caught: $snippet") }
}
$plain = 'if ($a -and $b) { ForEach-Object -Process { $_ } } else { ConvertFrom-Json -InputObject $t }; Write-Output 1 2>&1; & { x } 2>&1; & $node 2>$null'
if (@(Test-PowerShell51 -Name 'probe' -Text $plain).Count -ne 0) { $problems.Add("5.1 code reported: $plain") }

if ($problems.Count -gt 0) {
    $problems | ForEach-Object { Write-Host $_ }
    Write-Host "0 passed, $($problems.Count) failed"
    exit 1
}
Write-Host "$($scripts.Count) passed, 0 failed"
exit 0
